// Starts Debian's Chromium headless for tests. Tests import launchBrowser() and drive pages with
// playwright-core's API; nothing here reaches the internet (every page a test opens is served
// from loopback).
import { chromium } from 'playwright-core';
import { existsSync } from 'node:fs';

const candidates = [process.env.QP_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser'];

export function chromiumPath() {
  const found = candidates.find((p) => p && existsSync(p));
  if (!found) throw new Error('no Chromium found (install the chromium package or set QP_CHROMIUM)');
  return found;
}

export async function launchBrowser(options = {}) {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // The sandbox needs user namespaces, which CI containers running as root do not offer.
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'],
    ...options,
  });
}
