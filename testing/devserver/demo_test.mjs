// Drives the demo page like a person: pair, scan, wait for every page's upload outcome.
// Usage: node demo_test.mjs <page address> <pages expected>; prints one JSON line with what the
// page showed.
import { launchBrowser } from '../browser/browser.mjs';

const [address, expectedText] = process.argv.slice(2);
const expected = Number(expectedText);
const browser = await launchBrowser();
const result = { paired: false, scanned: '', outcomes: [], errors: [] };
try {
  const page = await browser.newPage();
  page.on('pageerror', (e) => result.errors.push(String(e)));
  await page.goto(address);
  await page.click('#pair');
  await page.waitForSelector('#scan:not([disabled])', { timeout: 60000 });
  result.paired = true;
  result.pairState = await page.textContent('#pair-state');
  await page.click('#scan');
  // The scan's own answer may come after the last page's upload outcome: wait for both, and for
  // every page image to have loaded (or failed).
  await page.waitForFunction(
      (n) => {
        const state = document.querySelector('#scan-state');
        if (state.classList.contains('error')) return true;
        const images = [...document.querySelectorAll('#pages img')];
        return document.querySelectorAll('#pages [data-outcome]').length >= n &&
            !state.textContent.startsWith('Scanning') && images.every((img) => img.complete);
      },
      expected, { timeout: 90000 });
  result.scanned = await page.textContent('#scan-state');
  result.outcomes = await page.$$eval('#pages li', (items) => items.map((li) => ({
    status: li.querySelector('.status').textContent,
    outcome: li.querySelector('.status').dataset.outcome || '',
    image: li.querySelector('img').naturalWidth,
  })));
} catch (e) {
  result.errors.push(String(e));
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
