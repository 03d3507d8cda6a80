import vue from '@vitejs/plugin-vue'
import { createLogger } from 'vite'
import { defineConfig } from 'vitest/config'

// The style sheet names font files that are not shipped on purpose (the fallbacks render the text);
// keep the build quiet about them.
const logger = createLogger()
const isAbsentFont = (message: string) =>
  message.includes('/assets/fonts/') && message.includes("didn't resolve at build time")
for (const level of ['warn', 'warnOnce'] as const) {
  const write = logger[level].bind(logger)
  logger[level] = (message, options) => {
    if (!isAbsentFont(message)) write(message, options)
  }
}

export default defineConfig({
  plugins: [vue()],
  customLogger: logger,
  define: {
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  build: {
    // The product shows the page in WebKitGTK 4.1, about the level of Safari 17.
    target: ['es2022', 'safari16'],
    cssTarget: ['safari16'],
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.ts'],
    restoreMocks: true,
  },
})
