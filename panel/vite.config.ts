import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The app serves the built page from brindlewick://app/, so every asset path
// must be relative and nothing may be loaded from elsewhere. The CMake build
// sends the output to its own tree; a bare `npm run build` to build/panel/dist.
export default defineConfig({
  base: './',
  plugins: [svelte()],
  build: {
    outDir: '../build/panel/dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
  },
});
