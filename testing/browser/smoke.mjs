// Checks that the browser starts and runs a page's script: `node smoke.mjs`.
import { launchBrowser } from './browser.mjs';

const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.setContent('<p id="x">ready</p><script>document.title = String(6 * 7)</script>');
  const title = await page.title();
  if (title !== '42') throw new Error(`unexpected title ${title}`);
  console.log('browser ok');
} finally {
  await browser.close();
}
