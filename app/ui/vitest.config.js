import { defineConfig } from 'vitest/config';

// Plain helpers and the store: no browser needed.
export default defineConfig({
  test: { include: ['tests/unit/**/*.test.js'], environment: 'node' },
});
