import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The tile decoder's JPEG library is one build for browsers and Node: its Node-only branch,
// never taken in the worker (which hands it the WebAssembly file's address), requires
// "fs" and "path". Those two requests, from that library only, resolve to an empty module;
// the same request from any other module still meets Vite's warning.
const decoderNodeOnly = "\0jpeg-decoder-node-only";
function jpegDecoderNodeBranch(): Plugin {
  return {
    name: "velmarot:jpeg-decoder-node-branch",
    enforce: "pre",
    resolveId(source, importer) {
      const fromDecoder = importer?.includes("/node_modules/@cornerstonejs/codec-libjpeg-turbo-8bit/");
      return fromDecoder && (source === "fs" || source === "path") ? decoderNodeOnly : null;
    },
    load(id) {
      return id === decoderNodeOnly ? "export default {};" : null;
    },
  };
}

// One page, one application script, one style sheet and the two locale modules,
// each with an eight-character content token in its name.
export default defineConfig({
  base: "/",
  server: { host: "127.0.0.1", port: 1426, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        // The single style sheet is named after the page's script.
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  worker: { plugins: () => [jpegDecoderNodeBranch()] },
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.ts"],
    setupFiles: ["tests/unit/test_end.ts"],
    // A limit for a test that hangs, not a measure of speed: at a load of 50 on 8 cores
    // the costliest test (a hundred repaints of the chat list, 0.7 s idle) took 20 s.
    testTimeout: 60000,
  },
});
