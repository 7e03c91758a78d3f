import { defineConfig } from "vitest/config";

export default defineConfig({
  base: "./",
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    target: "es2022",
    assetsDir: "",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: "main-[hash].js",
        chunkFileNames: (chunk) => (chunk.name === "scripts" ? "scripts-[hash].js" : "chunk-[hash].js"),
        assetFileNames: (asset) => {
          const name = asset.names?.[0] ?? asset.name ?? "";
          if (/\.(woff2?|ttf)$/.test(name)) return "media/[name][extname]";
          if (name.endsWith(".css")) return "styles-[hash][extname]";
          // The program's icon (data/icons, the page's icon) by a fixed name: the desktop's About box shows it.
          if (name === "com.calderwyn.morvane.svg") return "icon.svg";
          return "[name]-[hash][extname]";
        },
        // Only the component library: the markdown renderer's libraries go with the renderer into its on-demand part.
        manualChunks: (id) => (id.includes("/node_modules/preact/") ? "scripts" : undefined),
      },
    },
  },
  // The socket worker is an on-demand part like the others.
  worker: {
    format: "es",
    rollupOptions: { output: { entryFileNames: "chunk-[hash].js", chunkFileNames: "chunk-[hash].js" } },
  },
  test: {
    // The page's own environment; tests of plain logic name the lighter "node" in their first line, since making a
    // page for each file is most of a run's time on a busy machine.
    environment: "jsdom",
    // One worker for each core this process may use (taskset narrows it): the default leaves one idle, which on
    // two cores is half the machine.
    maxWorkers: "100%",
    // The tests check results, not speed: on a machine busy with other builds a rendering test can take seconds.
    testTimeout: 30000,
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
