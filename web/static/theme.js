// Sets the console theme before the body is drawn, so the page never
// flashes in the wrong colours: the stored choice wins, otherwise the
// system's colour-scheme preference decides.
(function () {
  var theme = null;
  try {
    theme = window.localStorage.getItem('tessary_theme');
  } catch (e) {
    theme = null;
  }
  if (theme !== 'light' && theme !== 'dark') {
    var dark = false;
    try {
      dark = !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
    } catch (e) {
      dark = false;
    }
    theme = dark ? 'dark' : 'light';
  }
  document.documentElement.setAttribute('data-theme', theme);
})();
