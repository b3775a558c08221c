// Links in the main window open in the desktop's default program instead of replacing the
// interface in its own window.

const EXTERNAL = new Set(["http:", "https:", "mailto:", "tel:"]);

/** The URL to hand to the desktop for a link's href, or null for the page's own links. */
export function externalUrl(href, base) {
  let url;
  try {
    url = new URL(href, base);
  } catch {
    return null;
  }
  return EXTERNAL.has(url.protocol) ? url.href : null;
}

/** Sends clicks on external links under `root` to the program's opener. */
export function installLinkOpener(root, invoke) {
  root.addEventListener("click", (event) => {
    const link = event.target && event.target.closest ? event.target.closest("a[href]") : null;
    if (!link) return;
    const url = externalUrl(link.getAttribute("href"), document.baseURI);
    if (url === null) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url }).catch((error) => console.warn("quenzar: cannot open", url, error));
  });
}
