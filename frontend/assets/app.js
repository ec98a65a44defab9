// The settings page. It talks to the agent through the window's "qp" message handler (a call
// is answered with {"ok": result} or {"error": text}) and hears the agent's events through
// window.__qpEmit(name, data). Every text that comes from the agent or a server is put into the
// page as text, never as markup.
(function () {
  'use strict';

  const TABS = ['status', 'scanners', 'advanced', 'logs', 'issue'];
  const TAB_LABELS = { status: 'Status', scanners: 'Scanners', advanced: 'Advanced', logs: 'Logs', issue: 'Report issue' };
  const PREFIX = 'main.AppService.';
  const MAX_CODE = 80;
  const MAX_ISSUE = 8000;

  // ---- Bridge ----

  function call(method, ...args) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers.qp;
    if (!handler) return Promise.reject('the agent is not reachable from this page');
    return Promise.resolve(handler.postMessage(JSON.stringify({ name: PREFIX + method, args: args }))).then((reply) => {
      const answer = typeof reply === 'string' ? JSON.parse(reply) : reply;
      if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer ? answer.ok : null;
    });
  }

  function errText(e) {
    if (e instanceof Error) return e.message;
    if (typeof e === 'string') return e;
    try {
      return JSON.stringify(e);
    } catch (_) {
      return String(e);
    }
  }

  const listeners = {};
  function on(name, fn) {
    (listeners[name] = listeners[name] || []).push(fn);
    return () => {
      listeners[name] = (listeners[name] || []).filter((f) => f !== fn);
    };
  }
  window.__qpEmit = function (name, data) {
    for (const fn of (listeners[name] || []).slice()) fn(data);
  };

  // ---- Page state ----

  const ui = {
    tab: 'status',
    state: null,
    error: '',
    checking: false,
    installing: false,
    // Status tab
    code: '',
    pairing: false,
    pairError: '',
    // Scanners tab
    scanners: [],
    scannersLoading: false,
    selected: '',
    props: [],
    settings: {},
    reading: false,
    scanNote: '',
    // Advanced tab
    advNote: '',
    originsText: '',
    originsFrom: undefined,
    // Logs tab
    logs: '',
    logsNote: '',
    // Report issue tab
    issue: '',
    sending: false,
    issueError: '',
    receipt: null,
    copied: false,
  };

  // ---- DOM helpers: strings become text nodes, never markup ----

  function h(tag, props, ...children) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith('on')) el.addEventListener(k.slice(2).toLowerCase(), v);
      else if (k === 'class') el.className = v;
      else if (k === 'value') el.value = v;
      else if (k === 'checked') el.checked = !!v;
      else if (k === 'disabled') el.disabled = !!v;
      else el.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children.flat()) {
      if (c === null || c === undefined || c === false) continue;
      el.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return el;
  }
  const card = (cls, ...children) => h('div', { class: 'card' + (cls ? ' ' + cls : '') }, ...children);
  const muted = (...t) => h('p', { class: 'muted' }, ...t);

  // ---- Loading ----

  function loadState() {
    return call('GetState').then(
      (s) => {
        ui.state = s;
        const key = JSON.stringify(s && s.AllowedOrigins);
        if (key !== ui.originsFrom) {
          ui.originsFrom = key;
          ui.originsText = ((s && s.AllowedOrigins) || []).join('\n');
        }
        render();
      },
      (e) => {
        ui.error = errText(e);
        render();
      },
    );
  }

  function showTab(t) {
    if (TABS.indexOf(t) < 0) return;
    if (t !== ui.tab) {
      // A tab's own data is loaded when it opens and forgotten when it closes.
      Object.assign(ui, { scanners: [], selected: '', props: [], settings: {}, scanNote: '', reading: false });
      Object.assign(ui, { logs: '', logsNote: '', issue: '', issueError: '', receipt: null, copied: false, advNote: '' });
      ui.tab = t;
      if (t === 'scanners') loadScanners();
      if (t === 'logs') loadLogs();
    }
    render();
  }

  // ---- Status tab ----

  function pair() {
    ui.pairing = true;
    ui.pairError = '';
    render();
    call('PairRemote', ui.code).then(
      () => {
        ui.code = '';
      },
      (e) => {
        ui.pairError = errText(e);
      },
    ).then(() => {
      ui.pairing = false;
      return loadState();
    });
  }

  function unpairRemote() {
    call('UnpairRemote').catch((e) => {
      ui.pairError = errText(e);
    }).then(loadState);
  }

  function checkUpdates() {
    ui.error = '';
    ui.checking = true;
    render();
    call('CheckForUpdate').catch((e) => {
      ui.error = 'Update check failed: ' + errText(e);
    }).then(() => {
      ui.checking = false;
      return loadState();
    });
  }

  function installUpdate() {
    ui.installing = true;
    render();
    call('InstallUpdate').catch((e) => {
      ui.error = 'The update could not be installed automatically; its download was opened instead. ' + errText(e);
    }).then(() => {
      ui.installing = false;
      return loadState();
    });
  }

  function remoteCard(s) {
    const r = s.Remote || {};
    const cls = r.State === 'connected' ? 'good' : r.State === 'error' ? 'bad' : '';
    const body = [h('h2', {}, 'Remote Desktop')];
    if (r.State === 'connected') {
      body.push(
        h('p', {}, 'Paired with a remote desktop', r.OrgName ? [' for ', h('b', {}, r.OrgName)] : null,
          ' (' + (r.Host || '') + "). Scanning on that remote desktop uses this computer's scanner."),
        h('div', { class: 'row' }, h('button', { class: 'secondary', onclick: unpairRemote }, 'Unpair')),
      );
    } else if (r.State === 'pairing' || r.State === 'connecting') {
      body.push(
        h('p', {}, 'Connecting to ' + (r.Host || '') + '\u2026'),
        h('div', { class: 'row' }, h('button', { class: 'secondary', onclick: unpairRemote }, 'Cancel')),
      );
    } else {
      body.push(h('p', {}, 'Scanning inside a Remote Desktop session? Open the scanner there and this agent pairs ' +
        'automatically through the shared clipboard.'));
      if (r.State === 'error' && r.Error) body.push(h('p', { class: 'error' }, r.Error));
      body.push(muted('Or type the pairing code shown on the remote desktop:'));
      const input = h('input', {
        type: 'text', id: 'pair-code', maxlength: MAX_CODE, placeholder: 'AB12-CD34', value: ui.code,
        disabled: ui.pairing,
        oninput: (ev) => {
          ui.code = ev.target.value;
          const btn = document.getElementById('pair-button');
          if (btn) btn.disabled = ui.pairing || ui.code.trim() === '';
        },
        onkeydown: (ev) => {
          if (ev.key === 'Enter' && !ui.pairing) {
            ev.preventDefault();
            pair();
          }
        },
      });
      body.push(h('div', { class: 'row' }, input,
        h('button', { id: 'pair-button', onclick: pair, disabled: ui.pairing || ui.code.trim() === '' },
          ui.pairing ? 'Pairing\u2026' : 'Pair')));
      if (ui.pairError) body.push(h('p', { class: 'error' }, ui.pairError));
      body.push(muted('Codes are claimed at ' + (s.DefaultAPIHost || '') + '.'));
    }
    if (r.State === 'connected' || r.State === 'pairing' || r.State === 'connecting') {
      if (ui.pairError) body.push(h('p', { class: 'error' }, ui.pairError));
    }
    return card(cls, ...body);
  }

  function browsersCard(s, browsers) {
    const intro = muted("Vantorium pages in these browsers use this computer's scanner through the agent.",
      s.DataPort ? [' Page images load from ', h('code', {}, 'localhost:' + s.DataPort), '.'] : null);
    const rows = browsers.map((p) =>
      h('div', { class: 'pairing' },
        h('span', { class: 'dot' + (p.State === 'connected' ? ' good' : p.State === 'error' ? ' bad' : '') }),
        h('b', {}, p.Label || 'Browser'),
        h('span', { class: 'muted grow' }, ' \u00b7 ' + (p.OrgName || p.Host || '')),
        p.State === 'error' && p.Error ? h('span', { class: 'error' }, p.Error) : null,
        h('button', { class: 'secondary', onclick: () => call('Unpair', p.ID).catch(() => {}).then(loadState) }, 'Remove'),
      ));
    return card('', h('h2', {}, 'Paired browsers'), intro, rows);
  }

  function updatesCard(s) {
    const u = s.Update;
    const body = [h('h2', {}, 'Updates')];
    if (u && u.Newer && s.AutoUpdate) {
      body.push(h('p', {}, 'Version ' + u.Latest + ' is available and installs automatically overnight.'));
    } else if (u && u.Newer && s.Managed) {
      body.push(h('p', {}, 'Version ' + u.Latest + " is available. This computer's Quillpost is installed for all " +
        'users, so your IT administrator installs updates.'));
    } else if (u && u.Newer) {
      body.push(h('p', {}, 'Version ' + u.Latest + ' is available.'),
        h('div', { class: 'row' },
          h('button', { onclick: installUpdate, disabled: ui.installing }, ui.installing ? 'Installing\u2026' : 'Install'),
          h('button', { class: 'secondary', onclick: () => call('OpenURL', u.DownloadURL).catch((e) => {
            ui.error = errText(e);
            render();
          }) }, 'Download')));
    } else if (u) {
      body.push(h('p', {}, 'You have the latest version.'));
    } else if (!s.UpdateError) {
      body.push(muted('Not checked yet.'));
    }
    // The last check's outcome: a failure is shown until a check succeeds, under the last result.
    if (s.UpdateError) body.push(h('p', { class: 'error' }, 'The last update check failed: ' + s.UpdateError));
    body.push(h('div', { class: 'row' },
      h('button', { class: 'secondary', onclick: checkUpdates, disabled: ui.checking },
        ui.checking ? 'Checking\u2026' : 'Check for updates')));
    return card('', ...body);
  }

  function statusTab(s) {
    const browsers = (s.Pairings || []).filter((p) => p.Kind === 'browser');
    const out = [];
    if (browsers.length === 0) {
      out.push(card('', h('h2', {}, 'Browser'),
        h('p', {}, 'To scan from Vantorium in this browser, open the scanner there and choose ',
          h('b', {}, 'Connect Scanner'), '. The page pairs with this agent once.')));
    }
    const openBtn = h('button', { onclick: () => call('OpenVantorium').catch((e) => {
      ui.error = errText(e);
      render();
    }) }, 'Open in browser');
    if (s.SignedIn) {
      const user = s.User || {};
      out.push(card('', h('h2', {}, 'Account'),
        h('p', {}, 'Signed in as ', h('b', {}, user.Name || user.Email || ''), ' (' + (user.Email || '') + ')'),
        muted((user.BaseURL || '') + ' \u00b7 organization ' + (user.OrgID || '')),
        s.Remembered ? muted('This computer stays signed in.') : null,
        h('div', { class: 'row' }, openBtn,
          h('button', { class: 'secondary', onclick: () => call('SignOut').catch((e) => {
            ui.error = errText(e);
          }).then(loadState) }, 'Sign out'))));
    } else {
      out.push(card('', h('h2', {}, 'Account'),
        h('p', {}, 'Not signed in. Open the web app in your browser; the page connects the agent automatically.'),
        h('div', { class: 'row' }, openBtn)));
    }
    out.push(remoteCard(s));
    if (browsers.length > 0) out.push(browsersCard(s, browsers));
    out.push(updatesCard(s));
    return out;
  }

  // ---- Scanners tab ----

  const isTwain = (id) => /^tw(64)?-/.test(id || '');

  function loadScanners() {
    ui.scannersLoading = true;
    ui.scanNote = '';
    render();
    call('ListScanners').then(
      (list) => {
        ui.scanners = Array.isArray(list) ? list : [];
        ui.scannersLoading = false;
        if (!ui.selected && ui.scanners.length > 0) select(ui.scanners[0].Id);
        else render();
      },
      (e) => {
        ui.scannersLoading = false;
        ui.scanNote = errText(e);
        render();
      },
    );
  }

  function select(id) {
    ui.selected = id;
    ui.props = [];
    ui.settings = {};
    ui.scanNote = '';
    // Answers for a scanner that is no longer selected are dropped.
    const still = () => ui.selected === id && ui.tab === 'scanners';
    const fail = (e) => {
      if (!still()) return;
      ui.reading = false;
      ui.scanNote = 'Could not read scanner settings: ' + errText(e);
      render();
    };
    if (isTwain(id)) {
      ui.reading = false;
      render();
      call('GetDeviceSettings', id).then((st) => {
        if (!still()) return;
        ui.settings = st || {};
        render();
      }, fail);
      return;
    }
    ui.reading = true;
    render();
    call('GetDeviceSettings', id).then((st) => {
      if (!still()) return null;
      ui.settings = st || {};
      return call('DeviceProps', id).then((props) => {
        if (!still()) return;
        ui.props = Array.isArray(props) ? props : [];
        ui.reading = false;
        render();
      });
    }).catch(fail);
  }

  function propOf(id) {
    return ui.props.find((p) => p && p.Id === id);
  }

  function selectBox(label, first, entries, current, onchange, disabled) {
    const options = [h('option', { value: '' }, first)];
    let found = false;
    entries.forEach((en, i) => {
      const sel = current !== undefined && current !== null && current !== '' && String(en.value) === String(current);
      found = found || sel;
      options.push(h('option', { value: String(i) }, en.label));
    });
    const box = h('select', { disabled: disabled, onchange: (ev) => {
      const i = ev.target.value;
      onchange(i === '' ? undefined : entries[Number(i)].value);
    } }, options);
    box.value = '';
    entries.forEach((en, i) => {
      if (current !== undefined && current !== null && current !== '' && String(en.value) === String(current)) {
        box.value = String(i);
      }
    });
    return h('label', { class: 'field' }, label, box);
  }

  function setSetting(key, v) {
    if (v === undefined) delete ui.settings[key];
    else ui.settings[key] = v;
  }

  // Where the listed scanners come from, and what to do when one is missing, on this platform.
  function scannerAdvice(platform) {
    if (platform === 'windows') {
      return 'TWAIN scanners (names starting with "TW", and Fujitsu PaperStream) and Windows (WIA) ' +
        "scanners are listed. If yours is missing, install the manufacturer's TWAIN driver.";
    }
    return 'The scanners this computer\'s SANE drivers find are listed ("scanimage -L" lists the same). ' +
      "If yours is missing, install the SANE driver for it and make sure your user may use the device.";
  }

  function scannersTab() {
    const out = [];
    const empty = ui.scanners.length === 0;
    const box = h('select', {
      disabled: empty,
      onchange: (ev) => select(ev.target.value),
    }, empty ? [h('option', { value: '' }, 'No scanners found')]
      : ui.scanners.map((d) => h('option', { value: d.Id }, d.Name || d.Id)));
    if (!empty) box.value = ui.selected;
    out.push(card('', h('h2', {}, 'Scanners'), h('p', {}, scannerAdvice(ui.state && ui.state.Platform)),
      h('div', { class: 'row' }, box,
        h('button', { class: 'secondary', disabled: ui.scannersLoading, onclick: loadScanners }, 'Refresh'))));
    if (ui.selected && isTwain(ui.selected)) {
      const id = ui.selected;
      out.push(card('', h('h2', {}, 'Scanner settings'),
        h('p', {}, "This scanner's driver has its own settings window (duplex, paper size, blank page removal)."),
        h('div', { class: 'row' }, h('button', { onclick: () => call('DeviceProps', id).catch((e) => {
          if (ui.selected !== id) return;
          ui.scanNote = errText(e);
          render();
        }) }, 'Open scanner driver settings'))));
    } else if (ui.selected) {
      const id = ui.selected;
      const source = propOf('Source');
      const duplex = propOf('Duplex');
      const dpi = propOf('DPI');
      const s = ui.settings;
      const fields = [
        selectBox('Source', 'Automatic (feeder if present)',
          ((source && source.Options) || []).map((o) => ({ label: String(o), value: o })), s.Source,
          (v) => setSetting('Source', v), false),
        selectBox('Duplex', 'Default (on when supported)', [{ label: 'On', value: true }, { label: 'Off', value: false }],
          s.Duplex, (v) => setSetting('Duplex', v), !duplex || duplex.ReadOnly),
        selectBox('Resolution (DPI)', 'Default (200)',
          ((dpi && dpi.Options) || []).map((o) => ({ label: String(o), value: Number(o) })), s.DPI,
          (v) => setSetting('DPI', v), false),
        selectBox('Color', 'Default (color)', [
          { label: 'Color', value: 'RGB' }, { label: 'Grayscale', value: 'Gray' },
          { label: 'Black & white', value: 'BlackWhite' }], s.PixelType, (v) => setSetting('PixelType', v), false),
      ];
      out.push(card('', h('h2', {}, 'Defaults for this scanner'),
        ui.reading ? muted('Reading scanner\u2026') : null,
        fields,
        muted('Barcodes read more reliably at 200 DPI or higher.'),
        h('div', { class: 'row' }, h('button', { onclick: () => {
          const settings = Object.assign({}, ui.settings);
          call('SetDeviceSettings', id, settings).then(() => {
            if (ui.selected !== id) return;
            ui.scanNote = 'Saved. This scanner will use these settings unless your organization requires its own.';
            render();
          }, (e) => {
            if (ui.selected !== id) return;
            ui.scanNote = errText(e);
            render();
          });
        } }, 'Save'))));
    }
    if (ui.scanNote) out.push(h('p', { class: 'note', id: 'scan-note' }, ui.scanNote));
    return out;
  }

  // ---- Advanced tab ----

  function advancedTab(s) {
    const out = [];
    const note = (e) => {
      ui.advNote = errText(e);
    };
    if (s.Managed) {
      out.push(card('', h('h2', {}, 'Startup'), muted('Installed for all users of this computer: it starts at every sign-in.')));
    } else {
      out.push(card('', h('h2', {}, 'Startup'), h('label', {},
        h('input', { type: 'checkbox', id: 'login-item', checked: !!s.LoginItem, onchange: (ev) => {
          call('SetLoginItem', ev.target.checked).catch(note).then(loadState);
        } }), ' Start the Quillpost when I log in')));
    }
    if (Array.isArray(s.Legacy) && s.Legacy.length > 0) {
      out.push(card('', h('h2', {}, 'Old quillposts'),
        muted('This agent replaces them. Remove them so they stop holding the scanner port and Remote Desktop uses ' +
          'this agent.'),
        h('ul', { class: 'legacy' }, s.Legacy.map((p) => h('li', {}, (p.Name || '') + ' ' + (p.Version || '')))),
        s.LegacyNote ? muted(s.LegacyNote) : null,
        h('div', { class: 'row' }, h('button', { class: 'secondary', onclick: () => {
          call('RemoveLegacyAgents').catch(note).then(loadState);
        } }, 'Remove old agents'))));
    }
    out.push(card('', h('h2', {}, 'Allowed sites'),
      muted('Only these sites may use your scanner through the agent. These are always allowed: ' +
        (s.DefaultOrigins || []).join(', ') + '.'),
      h('textarea', { id: 'origins', rows: 4, placeholder: 'https://intranet.example.com\nhttps://*.example.org',
        value: ui.originsText, oninput: (ev) => {
          ui.originsText = ev.target.value;
        } }),
      h('div', { class: 'row' }, h('button', { onclick: () => {
        call('SetAllowedOrigins', ui.originsText.split('\n')).then(() => {
          ui.advNote = 'Saved.';
          return loadState();
        }, (e) => {
          ui.advNote = errText(e);
          render();
        });
      } }, 'Save'))));
    out.push(card('', h('h2', {}, 'Diagnostics'), muted('Barcode decoder: ' + (s.Decoder || ''))));
    if (ui.advNote) out.push(h('p', { class: 'note', id: 'adv-note' }, ui.advNote));
    return out;
  }

  // ---- Logs tab ----

  function loadLogs() {
    return call('Logs').then((text) => {
      ui.logs = typeof text === 'string' ? text : '';
      render();
    }, (e) => {
      ui.logsNote = errText(e);
      render();
    });
  }

  function logsTab() {
    return [card('', h('h2', {}, 'Recent activity'), muted('Copy the logs below for support.'),
      h('div', { class: 'row' },
        h('button', { onclick: () => {
          ui.logsNote = '';
          render();
          loadLogs().then(() => call('CopyLogs')).then((ok) => {
            ui.logsNote = ok ? 'Copied. Paste it into your message to support.'
              : 'Could not copy; select the text below and copy it instead.';
            render();
          }, (e) => {
            ui.logsNote = errText(e);
            render();
          });
        } }, 'Copy logs'),
        h('button', { class: 'secondary', onclick: () => loadLogs() }, 'Refresh')),
      ui.logsNote ? h('p', { class: 'note', id: 'logs-note' }, ui.logsNote) : null,
      h('pre', { class: 'logs', id: 'logs' }, ui.logs))];
  }

  // ---- Report issue tab ----

  function send() {
    const text = ui.issue.trim();
    if (!text || ui.sending) return;
    ui.sending = true;
    ui.issueError = '';
    ui.receipt = null;
    render();
    call('SubmitIssue', text).then((r) => {
      ui.receipt = (r && r.Receipt) || '';
      ui.copied = !!(r && r.Copied);
      ui.issue = '';
    }, (e) => {
      ui.issueError = 'The report could not be sent: ' + errText(e);
    }).then(() => {
      ui.sending = false;
      render();
    });
  }

  function issueTab() {
    const body = [h('h2', {}, 'Report an issue'),
      muted("Describe what went wrong and when. The report includes this app's status and recent activity, and " +
        'you get a receipt number to send to Vantorium support.'),
      h('textarea', { id: 'issue', rows: 6, maxlength: MAX_ISSUE, disabled: ui.sending,
        placeholder: 'What were you doing, what did you expect, and what happened instead?', value: ui.issue,
        oninput: (ev) => {
          ui.issue = ev.target.value;
          const btn = document.getElementById('send-button');
          if (btn) btn.disabled = ui.sending || ui.issue.trim() === '';
        } }),
      h('div', { class: 'row' }, h('button', { id: 'send-button', onclick: send, disabled: ui.sending || ui.issue.trim() === '' },
        ui.sending ? 'Sending\u2026' : 'Send report'))];
    if (ui.issueError) body.push(h('p', { class: 'error' }, ui.issueError));
    if (ui.receipt !== null) {
      body.push(h('p', {}, 'Sent. Your receipt number is ', h('span', { class: 'receipt', id: 'receipt' }, ui.receipt)),
        h('p', {}, ui.copied ? 'It is copied: paste it into your message to support.' : 'Copy it into your message to support.'),
        h('div', { class: 'row' }, h('button', { class: 'secondary', onclick: () => {
          call('CopyText', ui.receipt).then((ok) => {
            ui.copied = !!ok;
            render();
          }, () => {
            ui.copied = false;
            render();
          });
        } }, 'Copy receipt')));
    }
    return [card('', ...body)];
  }

  // ---- Rendering ----

  function render() {
    const root = document.getElementById('app');
    if (!root) return;
    const focused = document.activeElement && document.activeElement.id;
    const s = ui.state;
    const header = [h('h1', {}, 'Quillpost')];
    if (s) {
      header.push(muted('Version ' + (s.Version || '') + (s.Beta ? ' (beta)' : '') + ' \u00b7 ' + (s.Platform || '')));
    }
    header.push(h('nav', { class: 'tabs' }, TABS.map((t) =>
      h('button', { class: t === ui.tab ? 'active' : '', 'data-tab': t, onclick: () => showTab(t) }, TAB_LABELS[t]))));
    if (ui.error) header.push(h('p', { class: 'error', id: 'error' }, ui.error));
    let content = [];
    if (s) {
      if (ui.tab === 'status') content = statusTab(s);
      else if (ui.tab === 'scanners') content = scannersTab();
      else if (ui.tab === 'advanced') content = advancedTab(s);
      else if (ui.tab === 'logs') content = logsTab();
      else content = issueTab();
    }
    root.replaceChildren(...header, h('main', { 'data-shown': ui.tab }, content));
    if (focused) {
      const el = document.getElementById(focused);
      if (el && !el.disabled) el.focus();
    }
  }

  const unsubscribe = [
    on('state', () => loadState()),
    on('show-tab', (name) => showTab(name)),
  ];
  window.addEventListener('unload', () => unsubscribe.forEach((u) => u()));

  render();
  loadState();
})();
