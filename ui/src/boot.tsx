import { createRoot } from "react-dom/client";
import { App } from "./App";

// The first commit replaces the loading view the page's first script drew with AppShell's own.
createRoot(document.getElementById("root")!).render(<App />);
