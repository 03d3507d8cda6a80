// Renders the hand-drawn SVG sources in icons/ into the PNGs that the page and the tray embed.
// Run from web/: node scripts/render-icons.mjs (needs /usr/bin/chromium and /usr/bin/convert).
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..')

const jobs = [
  { source: 'icons/logo.svg', target: 'web/src/assets/logo.png', width: 3760, height: 3840 },
  { source: 'icons/tray.svg', target: 'icons/icon.png', width: 702, height: 720 },
]

const userDataDir = mkdtempSync(join(tmpdir(), 'corvane-icons-'))
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
})
try {
  const page = context.pages()[0] ?? (await context.newPage())
  for (const { source, target, width, height } of jobs) {
    const svg = readFileSync(join(root, source), 'utf8')
    await page.setViewportSize({ width, height })
    await page.setContent(
      `<style>html,body{margin:0;background:transparent}svg{display:block;width:${width}px;height:${height}px}</style>${svg}`,
    )
    const shot = join(userDataDir, 'shot.png')
    await page.screenshot({ path: shot, omitBackground: true, clip: { x: 0, y: 0, width, height } })
    execFileSync('/usr/bin/convert', [shot, '-strip', '-define', 'png:compression-level=9', `PNG32:${join(root, target)}`])
  }
} finally {
  await context.close()
  rmSync(userDataDir, { recursive: true, force: true })
}
