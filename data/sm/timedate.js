// Shows repository times in the reader's local time: every element of class "utctime" whose
// text is "YYYY-MM-DD hh:mm:ss" (UTC) gets that moment in the browser's own time zone, and its
// title keeps the UTC text. Pages include it with <script src="/ktagent/timedate.js">.
(function () {
  "use strict";
  var pattern = /^\s*(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})\s*$/;

  function two(n) { return (n < 10 ? "0" : "") + n; }

  function localText(utcText) {
    var m = pattern.exec(utcText);
    if (!m) return null;
    var d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
    if (isNaN(d.getTime())) return null;
    return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
           two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }

  function convertAll() {
    var nodes = document.getElementsByClassName("utctime");
    for (var i = 0; i < nodes.length; i++) {
      var node = nodes[i];
      if (node.getAttribute("data-local") === "1") continue;
      var text = localText(node.textContent);
      if (text === null) continue;
      node.title = node.textContent + " UTC";
      node.textContent = text;
      node.setAttribute("data-local", "1");
    }
  }

  window.ktaLocalTime = localText;
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", convertAll);
  } else {
    convertAll();
  }
})();
