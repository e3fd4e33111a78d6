// The API page: calls the host's JsCall names from a table and reports what
// each answered, reports every callback the host runs in the page, does what
// the host asks through its "control" answers, and moves the window when its
// bar is dragged. Every report is a server request (SendDataToServer) whose
// members are texts, so the host reads them from command 100.
(function () {
  'use strict';

  function call() { return window.JsCall.apply(null, arguments); }

  function show(line) {
    var log = document.getElementById('log');
    if (log) log.textContent += line + '\n';
  }

  function report(api, fields) {
    fields.apiName = api;
    fields.callbackFn = '';
    return call('SendDataToServer', JSON.stringify(fields));
  }

  function shown(v) { return v === undefined ? 'undefined' : JSON.stringify(v); }

  // A tip view only says where it is: its title carries its address.
  if (location.hash.length > 2) {
    call('setWindowText', 'tip ' + location.href);
    return;
  }

  var kTable = [
    ['GetHardDiskInfo'], ['isTestVersion'], ['getSystemInfo'], ['getOperation'],
    ['isSetupVersion'], ['isWin10'], ['GetExeVersion'], ['setWindowText', 'Velmio'],
    ['setTaskText', 'a', 'b'], ['StartVpn', 'req'], ['downLoadNodeFromHttp'],
    ['DisConnectVpn'], ['QueryVpnStatu'], ['isReload'], ['getScreenWidth'],
    ['getScreenHeight'], ['getClientWidth'], ['getClientHeight'], ['UseTunToSocks'],
    ['LoginOut'], ['WriteDebugInfo'], ['SetAutoStart'], ['SetAppConfig', 'app'],
    ['SetAppConfig', ''], ['downLoadShaFile', 'sha'], ['UpdataShaFile', 'upd'],
    ['setUserid', 7], ['checkNodeDelay', 'delay'], ['setNodeDb', 'db'],
    ['finishNode', 'fin'], ['SaveUserConfig', 'langs', 'cn'],
    ['ReadUserConfig', 'langs', ''], ['ReadUserConfig', 'page_note', 'none'],
    ['startvpn', 'x'], ['SendDataToServer', 'not json'],
    ['CancelSendDataToServer', 'nothing'],
  ];

  function runTable() {
    var results = {};
    kTable.forEach(function (row) {
      var key = row.join(' ');
      results[key] = shown(call.apply(null, row));
      show(key + ' -> ' + results[key]);
    });
    report('test_report', { report: JSON.stringify(results) });
  }

  // The callbacks the host runs, each reported with its arguments.
  var kCallbacks = [
    'OnConnectDisconnect', 'linkSuccess', 'linkFailure', 'node_delay', 'ShaFileStatus',
    'node_db_status', 'showDownUp', 'OnHttpDown', 'OnTunOpenError',
    'OnCurrentConnectNode', 'OnNetworkChang', 'onAnswer',
  ];
  kCallbacks.forEach(function (name) {
    window[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      show(name + ' ' + JSON.stringify(args));
      report('cb_report', { name: name, arg: JSON.stringify(args) });
    };
  });

  // The host's "control" answers: { "call": [name, args...] } runs that call
  // and reports its answer.
  window.onControl = function (msg) {
    var r = call.apply(null, msg.call);
    report('control_done', { name: String(msg.call[0]), result: shown(r), hacked: typeof window.hacked });
  };

  // Dragging the bar moves the window: the press's place in the window stays
  // under the pointer.
  var drag = null;
  window.addEventListener('mousedown', function (e) {
    if (e.target.id === 'bar') drag = { dx: e.clientX, dy: e.clientY };
  });
  window.addEventListener('mousemove', function (e) {
    if (drag) call('moveTo', e.screenX - drag.dx, e.screenY - drag.dy);
  });
  window.addEventListener('mouseup', function (e) {
    if (!drag) return;
    drag = null;
    report('drag_done', { x: String(e.screenX), y: String(e.screenY) });
  });

  // A stored page_mode "quiet" leaves the table out: the page only asks and
  // answers.
  window.addEventListener('DOMContentLoaded', function () {
    if (call('ReadUserConfig', 'page_mode', '') !== 'quiet') runTable();
    call('SendDataToServer', JSON.stringify({ apiName: 'page_api', callbackFn: 'window.onAnswer', q: 1 }));
    call('SendDataToServer', JSON.stringify({ apiName: 'control', callbackFn: 'window.onControl' }));
    report('page_ready', {});
  });
})();
