/* Vesk USB wizard page. One closed unit: nothing here is visible outside, so
   nothing can shadow the bridge that the window installs as window.vesk. */
(function () {
  'use strict';

  // Build-time settings, filled in when the page is staged.
  var GUIDE_URL = '@VESK_GUIDE_URL@';
  var DOWNLOAD_HOST = '@VESK_DOWNLOAD_HOST@';

  var EVENTS = ['bytes', 'progress', 'log'];

  var ui = {
    view: 'release',
    info: { guideUrl: GUIDE_URL },
    release: null,
    releaseErr: '',
    releaseLoading: true,
    releases: [],
    pick: 0,
    olderOpen: false,
    iso: null,
    isoErr: '',
    bytes: null,
    drives: null,
    drivesErr: '',
    showAll: false,
    sel: '',
    mode: 'fresh',
    ack: false,
    steps: [],
    progress: null,
    log: [],
    logOpen: false,
    error: '',
    result: { ejected: false, ejectError: '' }
  };

  var lastDrawn = null;   // screen drawn last, for the fade-in
  var pollTimer = null;
  var polling = false;    // a Drives call is in flight
  var writing = false;    // a preparation has been asked for and not yet ended
  var preview = false;
  var App = null;         // the bound service object
  var subscribe = null;   // function (name, handler)
  var runParts = {};      // markup last written into each live part of the run screen

  var query = new URLSearchParams(window.location.search);
  preview = query.has('mock');
  var screenParam = query.get('screen');

  /* ---------- helpers ---------- */

  var ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function esc(v) {
    return String(v === null || v === undefined ? '' : v).replace(/[&<>"']/g, function (c) { return ESC[c]; });
  }

  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  function num(n) { n = Number(n); return isFinite(n) ? n : 0; }
  function gb(n) { return (num(n) / 1e9).toFixed(1) + ' GB'; }
  function mb(n) { return Math.round(num(n) / 1e6) + ' MB'; }
  function size(n) { return num(n) >= 1e9 ? gb(n) : mb(n); }
  function fmtLeft(s) { return s < 60 ? Math.round(s) + ' s' : Math.round(s / 60) + ' min'; }

  function volumesOf(d) { return Array.isArray(d && d.volumes) ? d.volumes : []; }

  function stickName(d) {
    var labels = volumesOf(d).map(function (v) { return v && v.label; }).filter(function (l) { return !!l; });
    if (labels.length === 0) return String((d && d.name) || '');
    return labels.map(function (l) { return '\u201c' + l + '\u201d'; }).join(' and ');
  }

  function errText(e) {
    var s;
    if (e === undefined || e === null) s = 'Unknown error';
    else if (typeof e.message === 'string' && e.message !== '') s = e.message;
    else {
      try { s = String(e); } catch (x) { s = ''; }
      if (s === '') s = 'Unknown error';
    }
    return s.charAt(0).toUpperCase() + s.slice(1);
  }

  function dateText(d) {
    if (!d) return '';
    var t = new Date(d + 'T12:00:00');
    if (isNaN(t.getTime())) return String(d);
    return t.toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
  }

  function selected() {
    if (!Array.isArray(ui.drives)) return null;
    for (var i = 0; i < ui.drives.length; i++) {
      if (ui.drives[i] && ui.drives[i].id === ui.sel) return ui.drives[i];
    }
    return null;
  }

  // Every backend call goes through here, so a missing operation or one
  // that throws becomes a failed call like any other.
  function call(op) {
    var args = Array.prototype.slice.call(arguments, 1);
    return new Promise(function (resolve, reject) {
      var fn = App && App[op];
      if (typeof fn !== 'function') { reject(new Error(op + ' is not available')); return; }
      Promise.resolve(fn.apply(App, args)).then(resolve, reject);
    });
  }

  /* ---------- glyphs ---------- */

  function use(id, cls) {
    return '<svg class="' + cls + '" aria-hidden="true" focusable="false"><use href="#' + id + '"/></svg>';
  }

  var TICK = '<path d="M7.5 12.3l3 3 6-6.3"/>';
  var MARKS = {
    wait: '<circle cx="12" cy="12" r="8.5" stroke-dasharray="3.2 3.2"/>',
    ok: '<circle cx="12" cy="12" r="8.5"/>' + TICK,
    done: '<circle class="fill" cx="12" cy="12" r="9.6"/><path class="tick" d="M7.5 12.3l3 3 6-6.3"/>',
    run: '<circle class="faint" cx="12" cy="12" r="8.5"/><path class="arc" d="M12 3.5a8.5 8.5 0 0 1 8.5 8.5"/>',
    warn: '<path d="M12 3.6l9 15.6H3z"/><path d="M12 9.6v4.2M12 16.7v.1"/>'
  };
  function mark(kind) {
    return '<svg class="mk mk-' + kind + '" viewBox="0 0 24 24" aria-hidden="true" focusable="false">' + MARKS[kind] + '</svg>';
  }
  function tickBox(round) {
    return '<span class="box' + (round ? ' round' : '') + '"><svg viewBox="0 0 24 24" aria-hidden="true" focusable="false">' + TICK + '</svg></span>';
  }
  var CHEVRON = '<svg class="chev" viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M9 5.5l6.5 6.5L9 18.5"/></svg>';

  /* ---------- appearance ---------- */

  function savedLook() {
    try { return window.localStorage.getItem('look') || 'system'; } catch (e) { return 'system'; }
  }

  function look(v, save) {
    if (v !== 'light' && v !== 'dark') v = 'system';
    var root = document.documentElement;
    if (v === 'system') root.removeAttribute('data-look'); else root.setAttribute('data-look', v);
    var buttons = document.querySelectorAll('[data-do="look"]');
    for (var i = 0; i < buttons.length; i++) {
      buttons[i].setAttribute('aria-checked', String(buttons[i].getAttribute('data-v') === v));
    }
    if (save !== false) {
      try { window.localStorage.setItem('look', v); } catch (e) { /* kept for this session only */ }
    }
    if (!preview) {
      try {
        var p = window.vesk.runtime.WindowSetTheme(v);
        if (p && typeof p.catch === 'function') p.catch(function () {});
      } catch (e) { /* not connected yet, or the window cannot change */ }
    }
  }

  /* ---------- connecting ---------- */

  function bridgeComplete() {
    var v = window.vesk;
    if (!v || typeof v !== 'object') return false;
    var rt = v.runtime;
    return !!v.App && typeof v.App === 'object' && !!rt &&
      typeof rt.EventsOn === 'function' && typeof rt.LogError === 'function' &&
      typeof rt.WindowSetTheme === 'function';
  }

  function diagnostic() {
    var v = window.vesk;
    var names = [];
    try { if (v && typeof v === 'object') names = Object.keys(v).filter(function (k) { return k !== 'runtime'; }); } catch (e) { names = []; }
    var rt = false;
    try { rt = !!(v && v.runtime && typeof v.runtime.EventsOn === 'function' && typeof v.runtime.LogError === 'function' && typeof v.runtime.WindowSetTheme === 'function'); } catch (e) { rt = false; }
    var hook = 'undefined';
    try { hook = typeof (window.qt && window.qt.webChannelTransport); } catch (e) { hook = 'unknown'; }
    return 'bridge=' + (names.length ? names.join(',') : 'none') + ' runtime=' + rt + ' transport=' + hook + ' page=' + window.location.href;
  }

  function connect() {
    if (preview) {
      var m = mockBackend();
      App = m.App;
      subscribe = m.on;
      return Promise.resolve();
    }
    var tries = 0;
    return new Promise(function (resolve, reject) {
      (function check() {
        if (bridgeComplete()) {
          App = window.vesk.App;
          var rt = window.vesk.runtime;
          subscribe = function (name, h) { return rt.EventsOn(name, h); };
          resolve();
          return;
        }
        if (tries >= 200) {
          var d = diagnostic();
          try {
            var p = window.vesk.runtime.LogError('Vesk USB: backend not found: ' + d);
            if (p && typeof p.catch === 'function') p.catch(function () {});
          } catch (e) { /* no log to write to */ }
          reject(new Error('the app could not connect to its backend (' + d + '); please restart Vesk USB'));
          return;
        }
        tries++;
        setTimeout(check, 50);
      })();
    });
  }

  /* ---------- events ---------- */

  function onBytes(ev) {
    if (!ui.bytes || !ev) return;
    if (ev.phase !== ui.bytes.phase) ui.bytes.t0 = Date.now();
    ui.bytes.done = num(ev.done);
    ui.bytes.total = num(ev.total);
    ui.bytes.phase = ev.phase;
    if (ui.view === 'release') drawBytes();
  }

  function onProgress(p) {
    ui.progress = p && typeof p === 'object' ? p : null;
    if (ui.view === 'run') updateRun();
  }

  function onLog(line) {
    ui.log.push(String(line === null || line === undefined ? '' : line));
    if (ui.view === 'run') updateRun();
  }

  /* ---------- work ---------- */

  function loadReleases() {
    ui.releaseLoading = true;
    render();
    return call('Releases').then(function (list) {
      return Array.isArray(list) ? list.slice(0, 3) : [];
    }, function () { return []; }).then(function (list) {
      ui.releases = list;
      var next = list.length ? Promise.resolve(list[0]) : call('Release');
      return next.then(function (rel) {
        ui.release = rel || null;
        ui.pick = 0;
        ui.releaseErr = '';
        if (!ui.release) { ui.releases = []; ui.releaseErr = errText(new Error('no release was found')); }
      }, function (e) {
        ui.pick = 0;
        ui.release = null;
        ui.releases = [];
        ui.releaseErr = errText(e);
      });
    }).then(function () {
      ui.releaseLoading = false;
      render();
    });
  }

  function getImage(how) {
    if (ui.bytes) return;
    if (how === 'download' && !ui.release) return;
    ui.isoErr = '';
    ui.bytes = { done: 0, total: 0, phase: how === 'download' ? 'download' : 'check', t0: Date.now() };
    render();
    var p = how === 'download' ? call('Download', String(ui.release.version || '')) : call('ChooseISO');
    p.then(function (iso) {
      ui.bytes = null;
      if (iso === null || iso === undefined) { render(); return; }
      ui.iso = iso;
      show('drives');
    }, function (e) {
      ui.bytes = null;
      var t = errText(e);
      ui.isoErr = t === 'Cancelled' ? '' : t;
      render();
    });
  }

  function show(view) {
    ui.view = view;
    if (pollTimer !== null) { clearInterval(pollTimer); pollTimer = null; }
    if (view === 'drives') {
      refreshDrives();
      pollTimer = setInterval(refreshDrives, 2000);
    }
    render();
  }

  function refreshDrives() {
    if (polling) return;
    polling = true;
    var asked = ui.showAll;
    call('Drives', asked).then(function (list) {
      // An answer to the other setting of the switch is stale: drop it and ask again.
      if (asked !== ui.showAll) return true;
      var before = JSON.stringify(ui.drives) + '\n' + ui.sel + '\n' + ui.drivesErr;
      ui.drives = Array.isArray(list) ? list : [];
      ui.drivesErr = '';
      if (ui.sel) {
        var still = ui.drives.some(function (d) { return d && d.id === ui.sel && d.eligible; });
        if (!still) ui.sel = '';
      }
      if (!ui.sel) {
        var ok = ui.drives.filter(function (d) { return d && d.eligible; });
        if (ok.length === 1) ui.sel = ok[0].id;
      }
      var after = JSON.stringify(ui.drives) + '\n' + ui.sel + '\n' + ui.drivesErr;
      if (ui.view === 'drives' && after !== before) render();
      return false;
    }, function (e) {
      ui.drivesErr = errText(e);
      if (ui.view === 'drives') render();
      return false;
    }).then(function (again) {
      polling = false;
      if (again && ui.view === 'drives') refreshDrives();
    });
  }

  function write() {
    if (writing) return;
    var d = selected();
    if (!d) return;
    var mode = d.veskStick ? ui.mode : 'fresh';
    ui.mode = mode;
    writing = true;
    var confirmed = mode === 'fresh' ? call('ConfirmErase', d) : Promise.resolve(true);
    confirmed.then(function (yes) {
      if (yes !== true) { writing = false; return; }
      ui.progress = null;
      ui.log = [];
      return call('Steps').then(function (s) { return s; }, function () { return []; }).then(function (steps) {
        ui.steps = Array.isArray(steps) ? steps : [];
        show('run');
        return call('Prepare', d, mode).then(function (r) {
          ui.result = r && typeof r === 'object' ? r : { ejected: false, ejectError: '' };
          writing = false;
          show('done');
        }, function (e) {
          ui.error = errText(e);
          ui.log.push('Error: ' + ui.error);
          writing = false;
          show('error');
        });
      });
    }, function (e) {
      writing = false;
      ui.error = errText(e);
      show('error');
    });
  }

  function act(what, el) {
    switch (what) {
      case 'look': look(el.getAttribute('data-v')); break;
      case 'download': getImage('download'); break;
      case 'choose': getImage('choose'); break;
      case 'cancel': call('Cancel').catch(function () {}); break;
      case 'showall':
        ui.showAll = !ui.showAll;
        ui.sel = '';
        ui.drives = null;
        refreshDrives();
        render();
        break;
      case 'back': show(ui.view === 'confirm' ? 'drives' : 'release'); break;
      case 'next': {
        var d = selected();
        if (!d || !d.eligible) return;
        ui.mode = d.veskStick ? 'update' : 'fresh';
        ui.ack = false;
        show('confirm');
        break;
      }
      case 'write': write(); break;
      case 'guide': call('OpenGuide').catch(function () {}); break;
      case 'again':
        // Without a backend there is nothing to start over with: try connecting again.
        if (!App) { window.location.reload(); return; }
        ui.sel = '';
        ui.drives = null;
        show(ui.iso ? 'drives' : 'release');
        break;
    }
  }

  /* ---------- screens ---------- */

  function wizard(step) {
    var names = ['Installer', 'USB stick', 'Confirm', 'Write'];
    return '<ol class="wizard" aria-label="Steps">' + names.map(function (n, i) {
      var k = i + 1;
      var cls = k < step ? 'done' : k === step ? 'cur' : '';
      var circle = k < step ? '<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false">' + TICK + '</svg>' : String(k);
      return '<li' + (cls ? ' class="' + cls + '"' : '') + (k === step ? ' aria-current="step"' : '') +
        '><span class="num">' + circle + '</span><span class="lbl">' + n + '</span></li>';
    }).join('') + '</ol>';
  }

  function flow(step, body) {
    return '<div class="flow">' + wizard(step) + '<section class="flow-body">' + body + '</section></div>';
  }

  function warnline(html) { return '<div class="warnline">' + mark('warn') + '<div>' + html + '</div></div>'; }
  function errline(text) { return '<p class="err">' + mark('warn') + '<span>' + esc(text) + '</span></p>'; }

  function armNote() {
    if (!ui.info.arm) return '';
    var subject = ui.info.os === 'darwin' ? 'This Mac has an Apple chip' : 'This computer has an ARM processor';
    return warnline('<b>' + subject + ", so it can't start the installer.</b> It can make the stick; start the installer on a laptop with an Intel or AMD processor.");
  }

  function sha(r, cls) {
    var s = String((r && r.sha256) || '');
    if (!s) return '';
    return '<span class="' + cls + '" title="SHA256 ' + esc(s) + '">' + esc(s.slice(0, 8)) + '</span>';
  }

  function subLine(r) {
    var d = dateText(r.date);
    return esc(size(r.size)) + (d ? ' \u00b7 ' + esc(d) : '');
  }

  function releaseList() {
    var entries = ui.releases.length ? ui.releases : [ui.release];
    var several = entries.length > 1;
    var latest = entries[0];
    var inner =
      '<span class="rel-icon">' + use('i-down', 'gl') + '</span>' +
      '<span class="rel-main"><span class="rel-title">Vesk Local ' + esc(latest.version) +
      (several ? ' <span class="pill">Latest</span>' : '') + '</span>' +
      '<span class="rel-sub">' + subLine(latest) + ' \u00b7 ' + esc(DOWNLOAD_HOST) + ' \u00b7 checked with SHA256' +
      (latest.sha256 ? ' ' + sha(latest, 'sha') : '') + '</span></span>';
    if (!several) return '<div class="rel-row">' + inner + '</div>';

    var h = '<label class="rel-latest' + (ui.pick === 0 ? ' sel' : '') + '">' +
      '<input class="vh" type="radio" name="release" value="0"' + (ui.pick === 0 ? ' checked' : '') + '>' +
      inner + tickBox(true) + '</label>';
    var open = ui.pick !== 0 || ui.olderOpen;
    h += '<details class="older" data-fold="older"' + (open ? ' open' : '') + '><summary>' + CHEVRON + 'Older versions</summary><div class="opts">';
    for (var i = 1; i < entries.length; i++) {
      var r = entries[i];
      var on = ui.pick === i;
      h += '<label class="opt' + (on ? ' sel' : '') + '">' +
        '<input class="vh" type="radio" name="release" value="' + i + '"' + (on ? ' checked' : '') + '>' +
        tickBox(true) +
        '<span class="opt-main"><span class="opt-title">Vesk Local ' + esc(r.version) + '</span>' +
        '<span class="opt-sub">' + subLine(r) + '</span></span>' +
        '<span class="opt-side">' + sha(r, 'sha') + '</span></label>';
    }
    h += '</div></details>';
    if (ui.pick !== 0 && ui.release) {
      h += warnline(esc(ui.release.version) + ' is not the latest version. Pick it only if the latest one does not work for you.');
    }
    return h;
  }

  function bytesMarkup() {
    var b = ui.bytes;
    var frac = b.total > 0 ? Math.min(1, Math.max(0, b.done / b.total)) : 0;
    return { width: (frac * 100).toFixed(2) + '%', facts: bytesFacts(b) };
  }

  function bytesFacts(b) {
    var secs = (Date.now() - b.t0) / 1000;
    var rate = secs > 1 ? b.done / secs : 0;
    var left = rate > 0 ? Math.max(0, (b.total - b.done) / rate) : 0;
    var s = '<b>' + (b.phase === 'download' ? 'Downloading' : 'Checking the file') + '</b> \u00b7 ' +
      esc(size(b.done)) + ' of ' + esc(size(b.total));
    if (rate > 0) s += ' \u00b7 ' + Math.round(rate / 1e6) + ' MB/s';
    if (left > 2) s += ' \u00b7 about ' + fmtLeft(left) + ' left';
    return s;
  }

  function drawBytes() {
    var box = document.querySelector('#main .rel-prog');
    if (!box || !ui.bytes) { render(); return; }
    var m = bytesMarkup();
    var fill = box.querySelector('.bar > i');
    if (fill.style.width !== m.width) fill.style.width = m.width;
    var facts = box.querySelector('.facts');
    if (facts.getAttribute('data-html') !== m.facts) { facts.setAttribute('data-html', m.facts); facts.innerHTML = m.facts; }
  }

  function releaseScreen() {
    var card;
    if (ui.releaseLoading) card = '<div class="skel"></div>';
    else if (ui.release) card = releaseList();
    else card = warnline('Could not check for the latest release: ' + esc(ui.releaseErr) + '<br>You can still use an ISO file you downloaded before.');
    var h = '<p class="eyebrow">Step 1 of 3</p><h1>Get the installer</h1>' +
      '<p class="muted">Vesk USB downloads the latest Vesk Local installer and puts it on a USB stick. ' +
      'The stick also keeps room for oven backups, logs and certificates.</p>' +
      '<div class="' + (ui.releases.length > 1 ? 'rels' : 'panel rel') + '">' + card + '</div>';
    if (ui.bytes) {
      var m = bytesMarkup();
      h += '<div class="rel-prog"><div class="bar"><i style="width:' + m.width + '"></i></div><p class="facts">' + m.facts + '</p></div>';
    }
    if (ui.isoErr) h += errline(ui.isoErr);
    h += armNote();
    if (ui.bytes) {
      h += '<div class="actions"><button type="button" class="btn ghost" data-do="cancel">Cancel</button></div>';
    } else {
      var label = ui.pick === 0 ? 'Download and continue' : 'Download ' + esc(ui.release ? ui.release.version : '') + ' and continue';
      h += '<div class="actions"><button type="button" class="btn ember" data-do="download"' + (ui.release ? '' : ' disabled') + '>' +
        use('i-down', 'bi') + '<span>' + label + '</span></button>' +
        '<button type="button" class="btn link" data-do="choose">Use an ISO file I already have</button></div>';
    }
    h += '<p class="foot">Vesk USB ' + esc(ui.info.version || '') + '</p>';
    return flow(1, h);
  }

  function volumeText(d) {
    var vols = volumesOf(d);
    if (vols.length === 0) return 'no volumes';
    return vols.filter(function (v) { return v && (v.label || v.mount); }).map(function (v) {
      return [v.mount, v.label].filter(function (x) { return !!x; }).join(' ');
    }).join(', ');
  }

  function driveRow(d) {
    var on = d.id === ui.sel;
    var off = !d.eligible;
    var detail = [size(d.size), d.bus, volumeText(d)].filter(function (x) { return !!x; }).map(esc).join(' \u00b7 ');
    var side = off ? '<span class="pill warn">Can\'t use</span>' : d.veskStick ? '<span class="pill ok">Vesk stick</span>' : '';
    return '<label class="opt drv' + (on ? ' sel' : '') + (off ? ' off' : '') + '">' +
      '<input class="vh" type="radio" name="drive" value="' + esc(d.id) + '"' + (on ? ' checked' : '') + (off ? ' disabled' : '') + '>' +
      '<span class="drv-icon">' + use('i-usb', 'gl') + '</span>' +
      '<span class="opt-main"><span class="opt-title">' + esc(d.name) + '</span>' +
      (off ? '<span class="opt-why">' + esc(d.reason) + '</span>' : '') +
      '<span class="opt-sub">' + detail + '</span></span>' +
      (side ? '<span class="opt-side">' + side + '</span>' : '') + '</label>';
  }

  function drivesScreen() {
    var h = '<p class="eyebrow">Step 2 of 3</p><h1>Choose the USB stick</h1>' +
      '<p class="muted">16 GB is enough for the installer and one oven backup; 32 GB is recommended.</p>';
    if (ui.drives === null) h += '<div class="skel"></div>';
    else if (ui.drives.length === 0) {
      h += '<div class="waiting">' + mark('run') + '<div><div class="waiting-title">Waiting for a USB stick</div>' +
        '<div class="opt-sub">Plug in a USB stick of 16 GB or more.' + (ui.showAll ? '' : ' Not listed? Try \u201cShow all drives\u201d.') + '</div></div></div>';
    } else {
      h += '<div class="opts" role="radiogroup" aria-label="USB sticks">' + ui.drives.filter(function (d) { return d && typeof d === 'object'; }).map(driveRow).join('') + '</div>';
    }
    if (ui.drivesErr) h += errline(ui.drivesErr);
    h += '<button type="button" class="switch" data-do="showall" role="switch" aria-checked="' + ui.showAll + '">' +
      '<span class="opt-main"><span class="opt-title">Show all drives</span>' +
      '<span class="opt-sub">Also lists SD cards and drives over 300 GB. Built-in disks are never shown.</span></span>' +
      '<span class="track"><i></i></span></button>';
    var d = selected();
    h += '<div class="actions"><button type="button" class="btn ghost" data-do="back">Back</button>' +
      '<button type="button" class="btn" data-do="next"' + (d && d.eligible ? '' : ' disabled') + '>Continue</button></div>';
    return flow(2, h);
  }

  function isoLine() {
    var iso = ui.iso || {};
    return esc(iso.version || '') + (iso.verified ? '' : ' (not the published release)') +
      (iso.bios ? '' : ' \u00b7 UEFI only (this ISO has no legacy BIOS boot code)');
  }

  function confirmScreen() {
    var d = selected();
    if (!d) return flow(3, '');
    var update = !!d.veskStick && ui.mode === 'update';
    var h = '<p class="eyebrow">Step 3 of 3</p><h1>' + (update ? 'Update this Vesk stick' : 'Erase ' + esc(stickName(d)) + '?') + '</h1>' +
      '<p class="muted">' + esc(d.name) + ' \u00b7 ' + esc(size(d.size)) + ' \u00b7 ' + esc(d.bus) + '<br>Installer: ' + isoLine() + '</p>';
    if (d.veskStick) {
      var opt = function (value, title, sub) {
        var on = ui.mode === value;
        return '<label class="opt' + (on ? ' sel' : '') + '"><input class="vh" type="radio" name="mode" value="' + value + '"' + (on ? ' checked' : '') + '>' +
          tickBox(true) + '<span class="opt-main"><span class="opt-title">' + title + '</span><span class="opt-sub">' + sub + '</span></span></label>';
      };
      h += '<div class="opts" role="radiogroup" aria-label="What to do">' +
        opt('update', 'Update the installer', 'Replaces the installer and keeps everything on VESK: oven backups, logs and certificates.') +
        opt('fresh', 'Erase and start fresh', 'Deletes everything on the stick, including oven backups.') + '</div>';
    }
    h += '<div class="layout" aria-hidden="true">' +
      '<div class="lb"><b>VESKBOOT</b><span>4.3 GB \u00b7 installer' + (update ? ' \u00b7 replaced' : '') + '</span></div>' +
      '<div class="ld"><b>VESK</b><span>' + esc(size(Math.max(0, num(d.size) - 4300000000))) + ' \u00b7 backups, logs, certificates' + (update ? ' \u00b7 kept' : '') + '</span></div></div>';
    if (!update) {
      var vols = volumesOf(d).filter(function (v) { return v && (v.label || v.mount); }).map(function (v) {
        return [v.mount ? esc(v.mount) : '', v.label ? '\u201c' + esc(v.label) + '\u201d' : ''].filter(function (x) { return !!x; }).join(' ');
      });
      h += warnline('<b>Everything on ' + esc(d.name) + ' (' + esc(size(d.size)) + ') will be erased' +
        (vols.length ? ': ' + vols.join(', ') : '') + '.</b> This cannot be undone.');
      h += '<div class="opts"><label class="opt' + (ui.ack ? ' sel' : '') + '"><input class="vh" type="checkbox" name="ack"' + (ui.ack ? ' checked' : '') + '>' +
        tickBox(false) + '<span class="opt-main"><span class="opt-title">I have copied everything I need from ' + esc(stickName(d)) + '</span></span></label></div>';
    }
    h += '<div class="actions"><button type="button" class="btn ghost" data-do="back">Back</button>' +
      (update ? '<button type="button" class="btn ember" data-do="write">Update the stick</button>'
        : '<button type="button" class="btn danger" data-do="write"' + (ui.ack ? '' : ' disabled') + '>Erase and create the stick</button>') +
      '</div>';
    return flow(3, h);
  }

  function logFold() {
    return '<details class="log" data-fold="log"' + (ui.logOpen ? ' open' : '') + '><summary>' + CHEVRON + 'Show details</summary>' +
      '<pre class="logbox" tabindex="0" data-part="log">' + esc(ui.log.join('\n')) + '</pre></details>';
  }

  function runScreen() {
    return '<div class="run"><div class="run-main">' +
      '<p class="eyebrow">' + (ui.mode === 'update' ? 'Updating' : 'Creating') + ' the Vesk stick</p>' +
      '<div class="hero" data-part="pct"></div>' +
      '<p class="st" data-part="st"></p>' +
      '<div class="bar"><i data-part="bar"></i></div>' +
      '<p class="facts" data-part="facts"></p>' +
      '<p class="keep">' + mark('warn') + '<span>Don\'t unplug the stick or close this window.</span></p>' +
      logFold() + '</div>' +
      '<ol class="tracker" aria-label="Progress" data-part="tracker"></ol></div>';
  }

  function doneScreen() {
    var h = '<p class="eyebrow">' + mark('done') + '<span>Done</span></p><h1>Your stick is ready</h1>';
    if (ui.result.ejected) {
      h += '<p class="muted">It has been ejected; you can unplug it now.' +
        (ui.iso && !ui.iso.bios ? ' It starts on UEFI computers; this ISO has no legacy BIOS boot code.' : '') + '</p>';
    } else {
      h += warnline('<b>Eject it before unplugging.</b> Everything is written and checked, but ' +
        esc(ui.result.ejectError || 'the stick could not be ejected automatically') +
        '. Close any windows showing the stick, then use \u201cEject\u201d in File Explorer (or Finder).');
    }
    h += armNote();
    h += '<ol class="done-list">' + [
      'Plug the stick into the laptop that will run the installer (not the oven).',
      'Turn the laptop on and open its boot menu. The key is usually F12, F11, Esc or F2.',
      'Choose the USB stick. If it is listed twice, pick the \u201cUEFI\u201d entry.',
      'Choose \u201cInstall Vesk Local - graphical\u201d and follow the installer.'
    ].map(function (t, i) { return '<li><span class="n">' + (i + 1) + '</span><span>' + t + '</span></li>'; }).join('') + '</ol>';
    h += '<div class="actions"><button type="button" class="btn" data-do="guide">Open the setup guide</button>' +
      '<button type="button" class="btn ghost" data-do="again">Prepare another stick</button></div>';
    h += logFold();
    return '<div class="single">' + h + '</div>';
  }

  function errorScreen() {
    return '<div class="single"><p class="eyebrow">' + mark('warn') + '<span>Stopped</span></p><h1>That didn\'t work</h1>' +
      '<p class="errmsg">' + esc(ui.error) + '</p>' +
      '<p class="muted small">Nothing else on your computer was changed. You can try again; if it keeps failing, try another USB port or stick.</p>' +
      '<div class="actions"><button type="button" class="btn" data-do="again">Start over</button></div>' +
      logFold() + '</div>';
  }

  var SCREENS = { release: releaseScreen, drives: drivesScreen, confirm: confirmScreen, run: runScreen, done: doneScreen, error: errorScreen };

  /* ---------- run screen, updated in place ---------- */

  function setPart(key, html) {
    var el = document.querySelector('#main [data-part="' + key + '"]');
    if (!el || runParts[key] === html) return el;
    runParts[key] = html;
    el.innerHTML = html;
    return el;
  }

  function updateRun() {
    var p = ui.progress || { step: 0, fraction: -1, overall: 0, detail: '' };
    var overall = Math.min(1, Math.max(0, num(p.overall)));
    var step = Math.floor(num(p.step));
    setPart('pct', Math.floor(overall * 100) + '<span class="pc">%</span>');
    var name = step >= 0 && step < ui.steps.length ? ui.steps[step] : 'Working';
    setPart('st', mark('run') + '<span>' + esc(name) + '</span>');
    var bar = document.querySelector('#main [data-part="bar"]');
    var w = (overall * 100).toFixed(2) + '%';
    if (bar && runParts.bar !== w) { runParts.bar = w; bar.style.width = w; }
    setPart('facts', esc(p.detail || ''));
    setPart('tracker', ui.steps.map(function (s, i) {
      var cls = i < step ? 'done' : i === step ? 'cur' : '';
      var dot = i < step ? '<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false">' + TICK + '</svg>' : i === step ? '<i></i>' : '';
      return '<li' + (cls ? ' class="' + cls + '"' : '') + (i === step ? ' aria-current="step"' : '') +
        '><span class="dot">' + dot + '</span><span class="lbl">' + esc(s) + '</span></li>';
    }).join(''));
    var box = document.querySelector('#main [data-part="log"]');
    if (box) {
      var text = ui.log.join('\n');
      if (box.textContent !== text) {
        var atEnd = box.scrollHeight - box.scrollTop - box.clientHeight < 40;
        box.textContent = text;
        if (atEnd) box.scrollTop = box.scrollHeight;
      }
    }
  }

  /* ---------- drawing ---------- */

  // Rewritten only on a change, so that assistive technology announces it once.
  var chipHtml = '';
  function chip() {
    var el = document.getElementById('chip');
    if (!el) return;
    var html = ui.iso ? mark(ui.iso.verified ? 'ok' : 'warn') + '<span>' + esc(ui.iso.version) + '</span>' : '';
    if (html === chipHtml) return;
    chipHtml = html;
    el.innerHTML = html;
    el.hidden = !html;
  }

  // Which control had the focus, so that it can get it back after a redraw.
  function focusKey() {
    var a = document.activeElement;
    if (!a || a === document.body || !a.closest || !a.closest('#main')) return null;
    if (a.name) return 'input[name="' + a.name + '"][value="' + (window.CSS && CSS.escape ? CSS.escape(a.value) : a.value) + '"]';
    var d = a.getAttribute('data-do');
    return d ? '[data-do="' + d + '"]' : null;
  }

  function render() {
    var main = document.getElementById('main');
    if (!main) return;
    var key = focusKey();
    var changed = ui.view !== lastDrawn;
    main.innerHTML = '<div class="screen' + (changed ? ' fade' : '') + '">' + SCREENS[ui.view]() + '</div>';
    lastDrawn = ui.view;
    chip();
    if (ui.view === 'run') { runParts = {}; updateRun(); }
    var box = main.querySelector('.logbox');
    if (box && ui.view !== 'run') box.scrollTop = box.scrollHeight;
    if (changed) {
      main.scrollTop = 0;
      try { main.focus({ preventScroll: true }); } catch (e) { /* older engines */ }
    } else if (key) {
      var again = null;
      try { again = main.querySelector(key); } catch (e) { again = null; }
      if (again) try { again.focus({ preventScroll: true }); } catch (e) { /* ignore */ }
    }
  }

  /* ---------- input ---------- */

  document.addEventListener('click', function (ev) {
    var t = ev.target;
    if (!t || !t.closest) return;
    var el = t.closest('[data-do]');
    if (!el || el.disabled || el.getAttribute('aria-disabled') === 'true') return;
    act(el.getAttribute('data-do'), el);
  });

  document.addEventListener('change', function (ev) {
    var t = ev.target;
    switch (t && t.name) {
      case 'drive': ui.sel = t.value; break;
      case 'release': {
        var i = Number(t.value);
        if (!(i >= 0 && i < ui.releases.length)) return;
        ui.pick = i;
        ui.release = ui.releases[i];
        ui.olderOpen = true;
        break;
      }
      case 'mode': ui.mode = t.value === 'update' ? 'update' : 'fresh'; ui.ack = false; break;
      case 'ack': ui.ack = !!t.checked; break;
      default: return;
    }
    render();
  });

  // Folds: noted without drawing. Toggle does not bubble, so catch it on the way down.
  document.addEventListener('toggle', function (ev) {
    var t = ev.target;
    if (!t || !t.getAttribute) return;
    var f = t.getAttribute('data-fold');
    if (f === 'log') {
      ui.logOpen = t.open;
      var box = t.querySelector('.logbox');
      if (t.open && box) box.scrollTop = box.scrollHeight;
    } else if (f === 'older') {
      ui.olderOpen = t.open;
    }
  }, true);

  /* ---------- design preview ---------- */

  function mockBackend() {
    var startHash = window.location.hash;
    var handlers = {};
    var cancelled = false;
    var digest = function (seed) {
      var s = '';
      for (var i = 0; s.length < 64; i++) s += ((seed * 2654435761 + i * 40503) >>> 0).toString(16).padStart(8, '0');
      return s.slice(0, 64);
    };
    var emit = function (name, value) {
      (handlers[name] || []).slice().forEach(function (h) { h(value); });
    };
    var hash = function () { return window.location.hash; };
    var STEPS = ['Prepare the stick', 'Copy the installer', 'Verify the copy', 'Make it bootable', 'Finish'];
    var drive = function (id, name, bytes, eligible, vesk, vols, reason) {
      return {
        id: id, device: '\\\\.\\PhysicalDrive' + id, name: name, size: bytes, bus: 'USB', serial: '',
        removable: true, sectorSize: 512, volumes: vols, veskStick: vesk, eligible: eligible, reason: reason
      };
    };
    var DRIVES = [
      drive('3', 'SanDisk Ultra USB 3.0', 30752636928, true, false,
        [{ label: 'PHOTOS', fs: 'FAT32', mount: 'E:', size: 30752636928 }], ''),
      drive('4', 'Kingston DataTraveler 3.0', 15502147584, true, true,
        [{ label: 'VESKBOOT', fs: 'FAT32', mount: 'F:', size: 4294967296 },
          { label: 'VESK', fs: 'exFAT', mount: 'G:', size: 11206131712 }], ''),
      drive('5', 'Generic Flash Disk', 7998537728, false, false, null,
        'Too small: at least 16 GB is needed (this drive has 8.0 GB)')
    ];
    var App = {
      Info: function () {
        return Promise.resolve({ version: '1.1', os: 'windows', guideUrl: GUIDE_URL, arm: hash() === '#arm' });
      },
      Release: function () {
        return sleep(400).then(function () {
          return { version: 'v0.7', url: '', sha256: digest(7), size: 1413529600 };
        });
      },
      Download: function (version) {
        cancelled = false;
        var total = 1406533632;
        var done = 0;
        return (function step() {
          if (done > total) {
            return Promise.resolve({ path: 'vesk-local-live.iso', version: version || 'v0.7', sha256: '', size: 1413529600, verified: true, bios: true });
          }
          if (cancelled) return Promise.reject(new Error('cancelled'));
          emit('bytes', { done: done, total: total, phase: 'download' });
          done += 60000000;
          return sleep(80).then(step);
        })();
      },
      ChooseISO: function () {
        return Promise.resolve({ path: 'x.iso', version: 'build 20261005-09:29', sha256: '', size: 1405157376, verified: false, bios: false });
      },
      Cancel: function () { cancelled = true; return Promise.resolve(); },
      Drives: function () { return Promise.resolve(hash() === '#empty' ? [] : JSON.parse(JSON.stringify(DRIVES))); },
      Steps: function () { return Promise.resolve(STEPS.slice()); },
      ConfirmErase: function (d) {
        return Promise.resolve(window.confirm('Erase ' + stickName(d) + ' (' + d.name + ')?'));
      },
      Prepare: function () {
        var s = 0;
        var i = 0;
        return (function tick() {
          if (i === 0) emit('log', STEPS[s]);
          var f = i / 10;
          emit('progress', { step: s, fraction: f, overall: (s + f) / 5, detail: s === 1 ? 'live/filesystem.squashfs' : '' });
          return sleep(120).then(function () {
            i++;
            if (i <= 10) return tick();
            if (s === 1 && hash() === '#fail') throw new Error('writing live/filesystem.squashfs to the stick: the device is not ready');
            s++;
            i = 0;
            if (s < 5) return tick();
            return hash() === '#noeject'
              ? { ejected: false, ejectError: 'Windows could not eject it because a program is using it (explorer.exe)' }
              : { ejected: true, ejectError: '' };
          });
        })();
      },
      OpenGuide: function () { window.open(GUIDE_URL, '_blank', 'noopener'); return Promise.resolve(); }
    };
    if (startHash !== '#one') {
      App.Releases = function () {
        return sleep(400).then(function () {
          return [
            { version: 'v0.7', url: '', sha256: digest(7), size: 1413529600, date: '2026-10-11' },
            { version: 'v0.6', url: '', sha256: digest(6), size: 1413529600, date: '2026-10-11' },
            { version: 'v0.5', url: '', sha256: digest(5), size: 1406533632, date: '2026-10-10' }
          ];
        });
      };
    }
    return {
      App: App,
      on: function (name, h) {
        (handlers[name] = handlers[name] || []).push(h);
        return function () { handlers[name] = (handlers[name] || []).filter(function (x) { return x !== h; }); };
      }
    };
  }

  /* ---------- start ---------- */

  function start() {
    look(savedLook(), false);
    if (preview && screenParam === null) {
      var banner = document.createElement('div');
      banner.className = 'dev';
      banner.textContent = 'DESIGN PREVIEW \u00b7 FAKE DRIVES \u00b7 NOTHING IS WRITTEN';
      document.body.appendChild(banner);
    }
    connect().then(function () {
      look(savedLook(), false);
      var handlers = { bytes: onBytes, progress: onProgress, log: onLog };
      EVENTS.forEach(function (name) {
        try { subscribe(name, handlers[name]); } catch (e) { /* the run goes on without this event */ }
      });
      return call('Info').then(function (info) {
        if (info && typeof info === 'object') {
          Object.keys(info).forEach(function (k) { ui.info[k] = info[k]; });
        }
      }, function () { /* the defaults stay */ }).then(function () {
        render();
        return loadReleases();
      }).then(function () {
        if (preview && screenParam === 'drives') {
          ui.iso = { path: 'vesk-local-live.iso', version: 'v0.5', sha256: '', size: 1406533632, verified: true, bios: true };
          ui.sel = '3';
          show('drives');
        }
      });
    }, function (e) {
      ui.error = errText(e);
      show('error');
    });
  }

  start();
})();
