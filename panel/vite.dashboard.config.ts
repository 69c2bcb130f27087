import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The web dashboard: the panel's components in a page of their own, which
// the account service serves at /dashboard from the files it embeds. The
// CMake build sends the output to its own tree; a bare build to build/panel/web.
export default defineConfig({
  base: '/dashboard/',
  plugins: [svelte()],
  build: {
    outDir: '../build/panel/web',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    rollupOptions: { input: 'dashboard.html' },
  },
});
