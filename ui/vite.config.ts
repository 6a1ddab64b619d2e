import { fileURLToPath, URL } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

/**
 * Links the typeface files that the page's own text needs, so that they load beside the
 * bundle and the first frame is drawn in the typeface rather than in a fallback.
 */
function preloadFonts(subsets: readonly string[]): Plugin {
  return {
    name: "qm-preload-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, { bundle }) {
        const names = Object.keys(bundle ?? {});
        return subsets.map((subset) => {
          const file = names.find((name) => new RegExp(`^assets/inter-${subset}-wght-normal-[\\w-]+\\.woff2$`).test(name));
          if (!file) throw new Error(`no ${subset} subset of the typeface in the build`);
          return {
            tag: "link",
            attrs: { rel: "preload", href: `./${file}`, as: "font", type: "font/woff2", crossorigin: "" },
            injectTo: "head",
          };
        });
      },
    },
  };
}

export default defineConfig({
  // Relative asset paths: the window serves the page from its own URI scheme.
  base: "./",
  // Vietnamese text takes letters from all three subsets.
  plugins: [react(), tailwindcss(), preloadFonts(["latin", "latin-ext", "vietnamese"])],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Every asset is a file of its own: the policy allows no inline scripts and the
    // embedded map keeps one entry per file.
    assetsInlineLimit: 0,
    // The webview knows modulepreload; the polyfill would only add bytes.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // The budget that matters is the brotli size, held by scripts/sizes.mjs.
    chunkSizeWarningLimit: 1024,
  },
});
