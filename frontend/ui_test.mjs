// The settings page in headless Chromium with a mocked agent bridge:
// `node ui_test.mjs [screenshot.png]`. Prints one line per case and "N passed, N failed".
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../testing/browser/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

// Serves the page's own files on loopback, as the shell's asset handler does.
const server = http.createServer(async (req, res) => {
  const p = new URL(req.url, 'http://x').pathname;
  const rel = p === '/' ? 'index.html' : p.slice(1);
  if (rel.includes('..')) return res.writeHead(404).end();
  try {
    const body = await readFile(path.join(here, rel));
    res.writeHead(200, { 'content-type': types[path.extname(rel)] || 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}/`;

// The mock bridge: answers from window.__answers by method; an answer may be {error}, {defer:true}
// (held until window.__release(method, value)) or a plain value. Every call is kept in __calls.
function installBridge(answers) {
  window.__answers = answers;
  window.__calls = [];
  window.__held = [];
  window.__release = (method, reply) => {
    const i = window.__held.findIndex((h) => h.method === method);
    const [h] = window.__held.splice(i, 1);
    h.resolve(JSON.stringify(reply));
  };
  window.webkit = { messageHandlers: { qp: { postMessage(msg) {
    const { name, args } = JSON.parse(msg);
    const method = name.replace('main.AppService.', '');
    window.__calls.push({ method, args });
    let a = window.__answers[method];
    if (typeof a === 'object' && a !== null && Array.isArray(a.queue)) a = a.queue.length > 1 ? a.queue.shift() : a.queue[0];
    if (a && a.defer) return new Promise((resolve) => window.__held.push({ method, args, resolve }));
    if (a && a.error !== undefined) return Promise.resolve(JSON.stringify({ error: a.error }));
    return Promise.resolve(JSON.stringify({ ok: a === undefined ? null : a }));
  } } } };
}

const baseState = {
  Version: '1.2.3', Beta: false, Platform: 'windows', Decoder: 'zxing-cpp', SignedIn: false,
  User: { Name: '', Email: '', OrgID: '', BaseURL: '' }, Remembered: false, LoginItem: false, Managed: false,
  AutoUpdate: false, Legacy: null, LegacyNote: '', AllowedOrigins: null, DefaultOrigins: ['https://vantorium.example'],
  Update: null, Remote: { ID: '', Kind: 'remote', State: 'unpaired', Host: '', Label: '', OrgName: '', Error: '' },
  Pairings: null, DataPort: 0, ClipboardAccess: 'allow', DefaultAPIHost: 'app.vantorium.example',
};
const st = (over) => ({ ...baseState, ...over });

const browser = await launchBrowser();
let passed = 0, failed = 0;

async function page(answers) {
  const p = await browser.newPage();
  await p.addInitScript(installBridge, { GetState: baseState, ...answers });
  await p.goto(base);
  await p.waitForSelector('main');
  return p;
}
const text = (p) => p.evaluate(() => document.getElementById('app').innerText);
const calls = (p, m) => p.evaluate((m) => window.__calls.filter((c) => c.method === m), m);
function expect(cond, what) {
  if (!cond) throw new Error(what);
}
async function until(fn, what) {
  for (let i = 0; i < 100; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('timed out: ' + what);
}

const cases = {
  async 'signed out status page'(p) {
    const t = await text(p);
    for (const want of ['Version 1.2.3 \u00b7 windows', 'Connect Scanner', 'Not signed in. Open the web app',
      'Or type the pairing code', 'Codes are claimed at app.vantorium.example.', 'Not checked yet.']) {
      expect(t.includes(want), 'missing ' + want);
    }
    expect(!t.includes('Paired browsers'), 'paired browsers card shown without pairings');
  },
  async 'server text is shown as text'(p) {
    await p.evaluate(() => {
      window.__answers.GetState = Object.assign({}, window.__answers.GetState, {
        SignedIn: true, User: { Name: '<img src=x id=evil>', Email: 'a@b.c', OrgID: '7', BaseURL: 'https://s' },
        Remote: { State: 'error', Error: '<b id=bold>bad</b>', Host: 'h' },
      });
      window.__qpEmit('state');
    });
    await until(async () => (await text(p)).includes('<img src=x id=evil>'), 'name as text');
    expect(await p.evaluate(() => !document.getElementById('evil') && !document.getElementById('bold')), 'markup ran');
    expect((await text(p)).includes('<b id=bold>bad</b>'), 'error text as text');
  },
  async 'user without a name shows the address twice'(p) {
    await p.evaluate(() => {
      window.__answers.GetState = Object.assign({}, window.__answers.GetState, {
        SignedIn: true, Remembered: true, User: { Name: '', Email: 'x@y.z', OrgID: '42', BaseURL: 'https://srv' } });
      window.__qpEmit('state');
    });
    await until(async () => (await text(p)).includes('Signed in as x@y.z (x@y.z)'), 'email twice');
    const t = await text(p);
    expect(t.includes('https://srv \u00b7 organization 42') && t.includes('This computer stays signed in.'), t);
  },
  async 'browser pairings replace the browser card'(p) {
    await p.evaluate(() => {
      window.__answers.GetState = Object.assign({}, window.__answers.GetState, { DataPort: 14600, Pairings: [
        { ID: 'p1', Kind: 'browser', State: 'connected', Host: 'h1', Label: '', OrgName: 'Org' },
        { ID: 'p2', Kind: 'browser', State: 'error', Host: 'h2', Label: 'Edge', OrgName: '', Error: 'gone' }] });
      window.__qpEmit('state');
    });
    await until(async () => (await text(p)).includes('Paired browsers'), 'paired browsers card');
    const t = await text(p);
    expect(!t.includes('Connect Scanner'), 'browser card still shown');
    expect(t.includes('localhost:14600') && t.includes('Browser') && t.includes('Edge') && t.includes('gone'), t);
    await p.click('.pairing:nth-of-type(2) button');
    await until(async () => (await calls(p, 'Unpair')).length === 1, 'Unpair call');
    expect((await calls(p, 'Unpair'))[0].args[0] === 'p2', 'unpaired the wrong pairing');
  },
  async 'show-tab switches only to known tabs'(p) {
    await p.evaluate(() => window.__qpEmit('show-tab', 'bogus'));
    expect(await p.getAttribute('main', 'data-shown') === 'status', 'unknown tab changed the view');
    await p.evaluate(() => window.__qpEmit('show-tab', 'issue'));
    await until(async () => (await p.getAttribute('main', 'data-shown')) === 'issue', 'issue tab');
  },
  async 'failed update check reports and reloads'(p) {
    await p.evaluate(() => {
      window.__answers.CheckForUpdate = { error: 'feed down' };
    });
    const before = (await calls(p, 'GetState')).length;
    await p.click('text=Check for updates');
    await until(async () => (await text(p)).includes('Update check failed: feed down'), 'error line');
    await until(async () => (await calls(p, 'GetState')).length > before, 'state reloaded');
  },
  async 'the last check failure shows until a check succeeds'(p) {
    await p.evaluate(() => {
      window.__answers.GetState = Object.assign({}, window.__answers.GetState, { UpdateError: 'feed down' });
      window.__qpEmit('state');
    });
    await until(async () => (await text(p)).includes('The last update check failed: feed down'), 'failure shown');
    expect(!(await text(p)).includes('Not checked yet.'), 'a check ran, yet "Not checked yet." is shown');
    await p.evaluate(() => {
      window.__answers.GetState = Object.assign({}, window.__answers.GetState, {
        UpdateError: '', Update: { Current: '1.2.3', Latest: 'v1.2.3', Newer: false, DownloadURL: '' } });
      window.__qpEmit('state');
    });
    await until(async () => (await text(p)).includes('You have the latest version.'), 'result shown');
    expect(!(await text(p)).includes('failed'), 'an old failure is still shown');
  },
  async 'scanner advice fits the platform'(p) {
    await p.evaluate(() => {
      window.__answers.GetState = Object.assign({}, window.__answers.GetState, { Platform: 'linux' });
      window.__answers.ListScanners = [{ Id: 'test:0', Name: 'Noname frontend-tester' }];
      window.__qpEmit('state');
    });
    await until(async () => (await text(p)).includes('\u00b7 linux'), 'linux state');
    await p.click('button[data-tab=scanners]');
    await until(async () => (await text(p)).includes('SANE'), 'SANE advice');
    const t = await text(p);
    expect(!t.includes('TWAIN') && !t.includes('WIA'), 'Windows advice on Linux: ' + t);
  },
  async 'install failure explains the download'(p) {
    await p.evaluate(() => {
      window.__answers.GetState = Object.assign({}, window.__answers.GetState, {
        Update: { Current: '1.2.3', Latest: 'v1.3.0', Newer: true, DownloadURL: 'https://d/x.msi' } });
      window.__answers.InstallUpdate = { error: 'bad signature' };
      window.__qpEmit('state');
    });
    await until(async () => (await text(p)).includes('Version v1.3.0 is available.'), 'newer version');
    await p.click('button:text-is("Install")');
    await until(async () => (await text(p)).includes(
      'The update could not be installed automatically; its download was opened instead. bad signature'), 'install error');
  },
  async 'no scanners'(p) {
    await p.evaluate(() => {
      window.__answers.ListScanners = [];
    });
    await p.click('button[data-tab=scanners]');
    await until(async () => (await calls(p, 'ListScanners')).length === 1, 'ListScanners');
    const box = await p.$('main select');
    expect(await box.isDisabled(), 'empty scanner box enabled');
    expect((await box.innerText()).includes('No scanners found'), 'no placeholder');
  },
  async 'answers for a scanner no longer selected are dropped'(p) {
    await p.evaluate(() => {
      window.__answers.ListScanners = [{ Id: 'wia-1', Name: 'First' }, { Id: 'wia-2', Name: 'Second' }];
      window.__answers.DeviceProps = { defer: true };
      window.__answers.GetDeviceSettings = {};
    });
    await p.click('button[data-tab=scanners]');
    await until(async () => p.evaluate(() => window.__held.length === 1), 'first props held');
    await p.selectOption('main select', 'wia-2');
    await until(async () => p.evaluate(() => window.__held.length === 2), 'second props held');
    await p.evaluate(() => window.__release('DeviceProps', { ok: [{ Id: 'Source', Name: 'Source', Options: ['FirstOnly'] }] }));
    await new Promise((r) => setTimeout(r, 100));
    expect(!(await text(p)).includes('FirstOnly'), 'first scanner\'s answer shown for the second');
    await p.evaluate(() => window.__release('DeviceProps', { ok: [{ Id: 'Source', Name: 'Source', Options: ['Feeder'] },
      { Id: 'Duplex', Name: 'Duplex', ReadOnly: true }] }));
    await until(async () => (await text(p)).includes('Feeder'), 'second scanner\'s sources');
    const duplexDisabled = await p.evaluate(() => document.querySelectorAll('main select')[2].disabled);
    expect(duplexDisabled, 'read-only duplex enabled');
  },
  async 'saving scanner defaults'(p) {
    await p.evaluate(() => {
      window.__answers.ListScanners = [{ Id: 'wia-1', Name: 'First' }];
      window.__answers.DeviceProps = [{ Id: 'DPI', Name: 'DPI', Options: [150, 300] }];
      window.__answers.GetDeviceSettings = { DPI: 300 };
    });
    await p.click('button[data-tab=scanners]');
    await until(async () => (await text(p)).includes('Defaults for this scanner'), 'defaults card');
    await until(async () => p.evaluate(() => document.querySelectorAll('main select')[3].selectedOptions[0].text === '300'), 'saved DPI shown');
    await p.selectOption('main select >> nth=4', { label: 'Grayscale' });
    await p.click('button:text-is("Save")');
    await until(async () => (await text(p)).includes('Saved. This scanner will use these settings'), 'saved note');
    const [c] = await calls(p, 'SetDeviceSettings');
    expect(c.args[0] === 'wia-1' && c.args[1].DPI === 300 && c.args[1].PixelType === 'Gray', JSON.stringify(c));
  },
  async 'twain scanner reads only its saved settings'(p) {
    await p.evaluate(() => {
      window.__answers.ListScanners = [{ Id: 'tw64-3', Name: 'TW Scanner' }];
      window.__answers.GetDeviceSettings = {};
    });
    await p.click('button[data-tab=scanners]');
    await until(async () => (await text(p)).includes('Open scanner driver settings'), 'twain card');
    expect((await calls(p, 'DeviceProps')).length === 0, 'twain props read on selection');
  },
  async 'enter in an empty code pairs and shows the error'(p) {
    await p.evaluate(() => {
      window.__answers.PairRemote = { error: 'Enter the 8-character code' };
    });
    await p.focus('#pair-code');
    await p.keyboard.press('Enter');
    await until(async () => (await text(p)).includes('Enter the 8-character code'), 'pair error');
    const [c] = await calls(p, 'PairRemote');
    expect(c.args[0] === '', 'code not empty');
    expect(await p.evaluate(() => document.getElementById('pair-code').maxLength === 80), 'code length');
  },
  async 'issue report'(p) {
    await p.evaluate(() => {
      window.__answers.SubmitIssue = { Receipt: 'R-123', Copied: false };
    });
    await p.click('button[data-tab=issue]');
    await p.fill('#issue', '   ');
    expect(await p.isDisabled('#send-button'), 'blank report can be sent');
    expect(await p.evaluate(() => document.getElementById('issue').maxLength === 8000), 'issue length');
    await p.fill('#issue', '  scanner jams  ');
    await p.click('#send-button');
    await until(async () => (await text(p)).includes('Sent. Your receipt number is R-123'), 'receipt');
    expect((await text(p)).includes('Copy it into your message to support.'), 'not-copied line');
    expect((await calls(p, 'SubmitIssue'))[0].args[0] === 'scanner jams', 'text not trimmed');
    expect(await p.evaluate(() => document.getElementById('issue').value === ''), 'text kept');
  },
  async 'allowed sites'(p) {
    await p.evaluate(() => {
      window.__answers.SetAllowedOrigins = { queue: [{ error: 'not an origin: foo (use https://host or https://*.host)' }, null] };
      window.__answers.GetState = Object.assign({}, window.__answers.GetState, { AllowedOrigins: ['https://a.example'] });
      window.__qpEmit('state');
    });
    await p.click('button[data-tab=advanced]');
    await until(async () => p.evaluate(() => document.getElementById('origins').value === 'https://a.example'), 'origins');
    await p.fill('#origins', 'foo\nhttps://b.example');
    await p.click('button:text-is("Save")');
    await until(async () => (await text(p)).includes('not an origin: foo'), 'refusal');
    await p.click('button:text-is("Save")');
    await until(async () => (await text(p)).includes('Saved.'), 'saved');
    const c = await calls(p, 'SetAllowedOrigins');
    expect(JSON.stringify(c[1].args[0]) === '["foo","https://b.example"]', JSON.stringify(c));
  },
  async 'texts carry straight quotes'(p) {
    await p.evaluate(() => {
      window.__answers.GetState = Object.assign({}, window.__answers.GetState, {
        Remote: { ID: 'r1', Kind: 'remote', State: 'connected', Host: 'rd', Label: '', OrgName: '', Error: '' },
        Pairings: [{ ID: 'p1', Kind: 'browser', State: 'connected', Host: 'h1', Label: '', OrgName: 'Org' }],
        Managed: true, Update: { Current: '1.2.3', Latest: 'v1.3.0', Newer: true, DownloadURL: '' } });
      window.__answers.ListScanners = [{ Id: 'tw-1', Name: 'TW Scanner' }];
      window.__answers.GetDeviceSettings = {};
      window.__qpEmit('state');
    });
    await until(async () => (await text(p)).includes('Paired with a remote desktop'), 'remote card');
    const seen = [await text(p)];
    await p.click('button[data-tab=scanners]');
    await until(async () => (await text(p)).includes('Open scanner driver settings'), 'twain card');
    seen.push(await text(p));
    await p.click('button[data-tab=issue]');
    await until(async () => (await text(p)).includes('Describe what went wrong'), 'issue tab');
    seen.push(await text(p));
    const all = seen.join('\n');
    for (const want of ["uses this computer's scanner.", "use this computer's scanner through the agent.",
      "This computer's Quillpost is installed for all users", 'names starting with "TW", and Fujitsu',
      "install the manufacturer's TWAIN driver.", "This scanner's driver has its own settings window",
      "includes this app's status"]) {
      expect(all.includes(want), 'missing ' + want);
    }
    expect(!/[\u2018\u2019\u201c\u201d]/.test(all), 'curly quotes in ' + all);
  },
  async 'logs copy'(p) {
    await p.evaluate(() => {
      window.__answers.Logs = 'line one\n<script>bad()</script>';
      window.__answers.CopyLogs = false;
    });
    await p.click('button[data-tab=logs]');
    await until(async () => (await text(p)).includes('<script>bad()</script>'), 'logs shown as text');
    await p.click('button:text-is("Copy logs")');
    await until(async () => (await text(p)).includes('Could not copy; select the text below'), 'copy note');
  },
};

const shot = process.argv[2];
for (const [name, fn] of Object.entries(cases)) {
  const p = await page({});
  try {
    await fn(p);
    passed++;
    console.log('ok', name);
  } catch (e) {
    failed++;
    console.log('FAIL', name, '-', e.message);
  } finally {
    await p.close();
  }
}
if (shot) {
  const p = await page({ GetState: st({ SignedIn: true, User: { Name: 'Ada', Email: 'ada@example.com', OrgID: '7',
    BaseURL: 'https://app.vantorium.example' }, Update: { Current: '1.2.3', Latest: 'v1.3.0', Newer: true, DownloadURL: '' } }) });
  await p.setViewportSize({ width: 760, height: 900 });
  await p.screenshot({ path: shot, fullPage: true });
  await p.close();
}
await browser.close();
server.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
