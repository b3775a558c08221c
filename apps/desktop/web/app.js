// One page serves all four windows; the `window` query parameter (or the program's window
// label) picks the screen. A screen module exports `mount(root, context)` and may return a
// function that unmounts it.
import { connected, invoke, windowLabel } from "/bridge.js";
import { installLinkOpener } from "/link-opener.js";

const screens = {
  main: () => import("/screens/main.js"),
  hud: () => import("/screens/hud.js"),
  pill: () => import("/screens/pill.js"),
  notification: () => import("/screens/notification.js"),
};

async function start() {
  const label = windowLabel();
  const load = screens[label] || screens.main;
  const root = document.getElementById("root");
  document.documentElement.dataset.window = screens[label] ? label : "main";
  document.documentElement.dataset.connected = String(connected);
  // Only the main window may open links with the desktop's programs.
  if (connected && label === "main") installLinkOpener(document, invoke);
  const screen = await load();
  screen.mount(root, { label, connected });
}

start().catch((error) => {
  // Nothing else can show it: the page is blank without its screen.
  console.error("quenzar: cannot start the interface", error);
});
