import { defineConfig } from 'vitest/config';

// The web windows' init script in Debian's Chromium against local test pages.
export default defineConfig({
  cacheDir: 'node_modules/.vite-bridge',
  test: {
    include: ['tests/bridge/**/*.test.js'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
