import { defineConfig } from 'vitest/config';

// The screenshot gallery: one browser, one page at a time.
export default defineConfig({
  test: {
    include: ['e2e/gallery.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
