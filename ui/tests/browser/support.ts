// Serves the built page the way the desktop window does: the files of dist/, with the
// content security policy in a header and the theme script allowed by its hash.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, sep } from "node:path";
import { chromium, type Browser, type BrowserContextOptions, type Page } from "playwright-core";

export const DIST = new URL("../../dist/", import.meta.url).pathname;

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".png": "image/png",
};

/** The page's inline scripts (those without a src), as written in the file. */
export function inlineScripts(html: string): string[] {
  return [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
}

export function scriptHash(script: string): string {
  return `'sha256-${createHash("sha256").update(script, "utf8").digest("base64")}'`;
}

// The directives the window sends, from the one file the desktop build reads as well.
const POLICY_FILE = new URL("../../../desktop/src/config/content_policy.json", import.meta.url).pathname;

export function contentSecurityPolicy(scriptHashes: string[]): string {
  const { directives } = JSON.parse(readFileSync(POLICY_FILE, "utf8")) as {
    directives: { name: string; sources: string[] }[];
  };
  return [
    ...directives.map(({ name, sources }) => [name, ...sources].join(" ")),
    ["script-src 'self'", ...scriptHashes].join(" "),
  ].join("; ");
}

export interface PageServer {
  origin: string;
  close: () => Promise<void>;
}

/**
 * Serves dist/. `/extra-script.html` is the page with one more inline script that the
 * policy does not name.
 */
export async function servePage(): Promise<PageServer> {
  const index = readFileSync(join(DIST, "index.html"), "utf8");
  const policy = contentSecurityPolicy(inlineScripts(index).map(scriptHash));
  const tampered = index.replace("</head>", "<script>window.__injected = true;</script></head>");
  const server: Server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://page").pathname;
    let body: Buffer | string;
    let type: string;
    if (path === "/" || path === "/index.html") {
      [body, type] = [index, TYPES[".html"]];
    } else if (path === "/extra-script.html") {
      [body, type] = [tampered, TYPES[".html"]];
    } else {
      const file = normalize(join(DIST, decodeURIComponent(path)));
      if (!file.startsWith(DIST.replace(/\/$/, sep)) || !(extname(file) in TYPES)) {
        res.writeHead(404).end();
        return;
      }
      try {
        [body, type] = [readFileSync(file), TYPES[extname(file)]];
      } catch {
        res.writeHead(404).end();
        return;
      }
    }
    res.writeHead(200, {
      "Content-Type": type,
      "Content-Security-Policy": policy,
      "X-Content-Type-Options": "nosniff",
      "Cache-Control": "no-store",
    });
    res.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-quic",
      "--disable-sync",
    ],
  });
}

export interface BridgeDouble {
  /** Replies by command name; a command missing here fails as the shell's not-found. */
  replies?: Record<string, unknown>;
  /** Commands that never answer. */
  hold?: string[];
}

/**
 * A fresh context whose pages get the bridge double at document start (or no bridge
 * at all with `bridge` null), and `setup` run before any page script.
 */
export async function openPage(
  browser: Browser,
  bridge: BridgeDouble | null,
  options: BrowserContextOptions = {},
  setup?: { script: (arg: string) => void; arg: string },
): Promise<Page> {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  await page.addInitScript(() => {
    const seen: { directive: string; sample: string }[] = [];
    (window as unknown as { __violations: typeof seen }).__violations = seen;
    document.addEventListener("securitypolicyviolation", (event) =>
      seen.push({ directive: event.effectiveDirective, sample: event.sample }),
    );
  });
  if (setup) await page.addInitScript(setup.script, setup.arg);
  if (bridge) {
    await page.addInitScript((double: BridgeDouble) => {
      const calls: { command: string; args: unknown }[] = [];
      const listeners: Record<string, ((payload: unknown) => void)[]> = {};
      const w = window as unknown as Record<string, unknown>;
      w.__calls = calls;
      w.__emit = (event: string, payload: unknown) => {
        for (const handler of [...(listeners[event] ?? [])]) handler(payload);
      };
      w.__QM__ = {
        invoke(command: string, args: unknown) {
          calls.push({ command, args });
          if (double.hold?.includes(command)) return new Promise(() => {});
          if (double.replies && command in double.replies) {
            return Promise.resolve(structuredClone(double.replies[command]));
          }
          return Promise.reject(`Command ${command} not found`);
        },
        listen(event: string, handler: (payload: unknown) => void) {
          (listeners[event] ??= []).push(handler);
          return Promise.resolve(() => {
            listeners[event] = listeners[event].filter((h) => h !== handler);
          });
        },
        restart() {},
      };
    }, bridge);
  }
  return page;
}
