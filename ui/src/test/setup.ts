import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { toast } from "sonner";
import { forgetPresses } from "@/components/ui/pressBurst";
import { setSystemDark } from "./media";

// findBy/waitFor poll until the page shows what they wait for; their limit only stops a test that
// would never pass, and a loaded machine needs more than the library's one second.
configure({ asyncUtilTimeout: 10000 });

beforeEach(() => {
  // The toaster's list outlives the test that filled it, and a new toaster shows what is left: an
  // earlier test's toast would pass for this one's.
  toast.dismiss();
  setSystemDark(true);
  // An earlier test's clicks would pass for the start of a burst.
  forgetPresses();
});

afterEach(() => {
  cleanup();
  delete window.__QM__;
  window.localStorage.clear();
  window.history.replaceState(null, "", "/");
  document.documentElement.className = "";
});
