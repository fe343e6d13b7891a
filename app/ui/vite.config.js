import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// One script and one stylesheet under /assets/, named index-<hash>, as the program embeds them.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: process.env.OVRA_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
});
