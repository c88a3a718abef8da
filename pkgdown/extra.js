// The site's pages load a few scripts from public CDNs (headroom, the table
// of contents, clipboard, search, highlighting). Opened without the network,
// as docs/ often is, they are missing and pkgdown.js stops at the first one,
// leaving "On this page" empty. This file runs after them and before the
// page is ready: it fills in only what did not load, so that the table of
// contents is still built and the rest of pkgdown.js still runs; copy
// buttons and search then stay off.
(function ($) {
  if (!$) return;
  if (!$.fn.headroom) $.fn.headroom = function () { return this; };
  if (!$.fn.autocomplete) $.fn.autocomplete = function () { return this; };
  if (!window.ClipboardJS) window.ClipboardJS = { isSupported: function () { return false; } };
  if (!window.Mark) window.Mark = function () { this.mark = function () {}; };
  if (window.Toc) return;
  // The two top heading levels, nested, as the CDN's table of contents
  // builds them (same classes, so the site's styles and scrollspy apply).
  window.Toc = {
    init: function (options) {
      var $nav = options.$nav;
      if (!$nav.length) return;
      var $headings = options.$scope.filter(function () {
        return this.id && !$(this).is("[data-toc-skip]");
      });
      if (!$headings.length) return;
      var top = Math.min.apply(null, $headings.map(function () {
        return +this.tagName.substring(1);
      }).get());
      var $list = $('<ul class="nav navbar-nav"></ul>').appendTo($nav);
      var $sublist = null;
      $headings.each(function () {
        var level = +this.tagName.substring(1);
        if (level > top + 1) return;
        var $item = $("<li></li>").append(
          $('<a class="nav-link"></a>').attr("href", "#" + this.id).text($(this).text().trim()));
        if (level === top || !$list.children("li").length) {
          $list.append($item);
          $sublist = null;
        } else {
          if (!$sublist) {
            $sublist = $('<ul class="nav navbar-nav"></ul>').appendTo($list.children("li").last());
          }
          $sublist.append($item);
        }
      });
      $nav.attr("data-toggle", "toc");
    }
  };
})(window.jQuery);
