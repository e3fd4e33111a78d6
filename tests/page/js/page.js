// The test page's script: shows what the page can see of its host.
window.addEventListener('DOMContentLoaded', function () {
  var s = document.getElementById('state');
  s.textContent = 'origin ' + location.origin + ', JsCall ' + typeof window.JsCall;
});
