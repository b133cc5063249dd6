import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page is embedded into the agent and served from its own scheme; the development
// server stands in for the embedded files on the loopback interface.
export default defineConfig({
  plugins: [react()],
  base: "/",
  server: { host: "localhost", port: 1421, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The embedded page must not fetch a polyfill or preload anything from elsewhere.
    modulePreload: { polyfill: false },
    target: "es2020",
  },
});
