import { defineConfig } from 'vitest/config';

// Plain helpers and the store: no browser needed.
export default defineConfig({
  // Separate caches: CTest may run both suites at once.
  cacheDir: 'node_modules/.vite-unit',
  test: { include: ['tests/unit/**/*.test.js'], environment: 'node' },
});
