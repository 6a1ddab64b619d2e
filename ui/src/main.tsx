import { loadingLogoClasses, loadingLogoSize, loadingViewClasses, logoClasses, logoUrl } from "./frame/loadingView";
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
view.append(logo);
root.append(view);

let started = false;
function start() {
  if (started) return;
  started = true;
  void import("./boot");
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
