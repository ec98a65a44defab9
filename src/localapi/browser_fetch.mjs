// Opens each page URL given in headless Chromium and, from inside the page, calls the data port
// with fetch() as the service's web app does: a page image with the token header (a preflighted
// request), the same image with the token in the query (a simple request), and a page upload as a
// form. Prints one JSON line: {"<page URL>": {"image": ..., "simple": ..., "upload": ...}}.
//
//   node browser_fetch.mjs <data port> <token> <page URL>...
import { launchBrowser } from '../../testing/browser/browser.mjs';

// A hung browser must fail the test, not hold it.
setTimeout(() => {
  console.error('browser_fetch: timed out');
  process.exit(3);
}, 60_000).unref();

const [port, token, ...pages] = process.argv.slice(2);

async function callDataPort({ port, token }) {
  const base = `http://localhost:${port}`;
  const out = {};
  const attempt = async (name, fn) => {
    try {
      out[name] = await fn();
    } catch (e) {
      out[name] = { error: String(e) };
    }
  };
  await attempt('image', async () => {
    const r = await fetch(`${base}/Scan-p1.jpg`, { headers: { 'X-Quillpost-Token': token } });
    return { status: r.status, size: (await r.arrayBuffer()).byteLength, type: r.headers.get('content-type') };
  });
  await attempt('simple', async () => {
    const r = await fetch(`${base}/Scan-p1.jpg?t=${encodeURIComponent(token)}`);
    return { status: r.status, size: (await r.arrayBuffer()).byteLength };
  });
  await attempt('upload', async () => {
    const form = new FormData();
    // A JPEG's first bytes are enough for the agent to name and type it; the name is "blob".
    form.append('file', new Blob([new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 16, 74, 70, 73, 70, 0])]));
    form.append('barcodes', JSON.stringify(['QP-1']));
    const r = await fetch(`${base}/upload?docid=5&scanner=undefined`, {
      method: 'POST',
      body: form,
      headers: { 'X-Quillpost-Token': token },
    });
    return { status: r.status, text: await r.text() };
  });
  return out;
}

const browser = await launchBrowser();
try {
  const results = {};
  for (const url of pages) {
    const page = await browser.newPage();
    await page.goto(url);
    results[url] = await page.evaluate(callDataPort, { port: Number(port), token });
    await page.close();
  }
  console.log(JSON.stringify(results));
} finally {
  await browser.close();
}
