import { defineConfig } from 'vitest/config';

// Screens in Debian's Chromium against the built dist; one browser per file, files in sequence.
export default defineConfig({
  // Separate caches: CTest may run both suites at once.
  cacheDir: 'node_modules/.vite-browser',
  test: {
    include: ['tests/browser/**/*.test.js'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
