import { keychainPromptOpen, keychainPromptText, watchKeychainPrompt } from "./frame/keychainPrompt";
import {
  keychainPromptClasses,
  loadingLogoClasses,
  loadingLogoSize,
  loadingViewClasses,
  logoClasses,
  logoUrl,
  startFailedButtonClasses,
  startFailedClasses,
  startFailedMessageClasses,
} from "./frame/loadingView";
import "./index.css";

// The loading view is drawn by this small script, and the screens' code is loaded only once the
// view has been painted: parsing that code takes long enough, on a slow or busy machine, to keep
// the window empty for a second or more if it came first.
const root = document.getElementById("root")!;
const view = document.createElement("div");
view.className = loadingViewClasses;
view.dataset.view = "loading";
const logo = document.createElement("img");
logo.src = logoUrl;
logo.width = loadingLogoSize;
logo.height = loadingLogoSize;
logo.alt = "Quillmark";
logo.draggable = false;
// Without the glow, which AppShell's loading view adds a moment later: on a machine that draws
// without a GPU that soft shadow alone held the first frame back by most of a second.
logo.className = `${logoClasses} ${loadingLogoClasses}`;
// Empty until the keyring's prompt opens; a live region, so a screen reader says the line.
const promptLine = document.createElement("p");
promptLine.className = keychainPromptClasses;
promptLine.setAttribute("role", "status");
const showPromptLine = () => {
  promptLine.textContent = keychainPromptOpen() ? keychainPromptText : "";
};
showPromptLine();
const stopWatchingPrompt = watchKeychainPrompt(() => {
  // Once AppShell has replaced this view, it shows the line itself.
  if (promptLine.isConnected) showPromptLine();
  else stopWatchingPrompt();
});
view.append(logo, promptLine);
root.append(view);

// The screens' code did not arrive (an aborted load, a chunk that throws): say so in place of a
// logo that would pulse for ever, and offer a fresh load of the page.
function showStartFailed() {
  const failed = document.createElement("div");
  failed.className = startFailedClasses;
  failed.dataset.view = "start-failed";
  failed.setAttribute("role", "alert");
  const message = document.createElement("p");
  message.className = startFailedMessageClasses;
  message.textContent = "Đã có lỗi xảy ra. Vui lòng thử lại.";
  const retry = document.createElement("button");
  retry.type = "button";
  retry.className = startFailedButtonClasses;
  retry.textContent = "Thử lại";
  retry.addEventListener("click", () => window.location.reload());
  failed.append(message, retry);
  view.replaceWith(failed);
}

let started = false;
function start() {
  if (started) return;
  started = true;
  import("./boot").catch(showStartFailed);
}
if (document.visibilityState === "hidden") {
  // A window started into the tray paints nothing; nobody sees the loading view there.
  start();
} else {
  // In case no paint is reported: the loading view is worth a wait, not a hang.
  setTimeout(start, 1000);
  if (PerformanceObserver.supportedEntryTypes.includes("paint")) {
    // The paint is noted when the frame is made; the next animation frame comes once it has
    // been drawn, and the screens' code is parsed after that.
    new PerformanceObserver((paints, observer) => {
      if (paints.getEntriesByName("first-contentful-paint").length === 0) return;
      observer.disconnect();
      requestAnimationFrame(() => setTimeout(start));
    }).observe({ type: "paint", buffered: true });
  } else {
    requestAnimationFrame(() => setTimeout(start));
  }
}
