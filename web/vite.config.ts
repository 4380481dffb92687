import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The build writes the tree that the server compiles in: index.html,
// vite.svg and one script plus one stylesheet under assets/.
export default defineConfig({
  plugins: [vue()],
  build: {
    outDir: '../static',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 1024,
  },
})
