import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The desktop program serves dist/ from its own asset table under a strict content security
// policy: one script, one stylesheet, no inline code, relative paths.
export default defineConfig({
  plugins: [react()],
  base: "./",
  build: {
    outDir: "dist",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
  },
});
