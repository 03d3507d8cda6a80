import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium, type BrowserContext, type Page } from 'playwright-core'
import { preview, type PreviewServer } from 'vite'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { ORGANIZATION } from '../organization'

const WEB_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
const SHOTS_DIR = join(WEB_DIR, 'test-results', 'browser')
const VALID_KEY = 'cvn-live-6f1c2a'

const TEXTS = {
  en: {
    keyDesc: 'Start by providing your API Key to authenticate to your workspace.',
    next: 'Next',
    teamDesc: 'Please choose the team you belong to.',
    teamWarning: 'Add at least one team to your structure',
    structureWarning: 'Add at least one structure and one team',
    active: 'Active',
    disconnected: 'Disconnected',
    menu: ['Change your team', 'Reset configuration', 'Shutdown Corvane'],
    apply: 'Apply',
    reset: 'Reset',
    shutdown: 'Shutdown Corvane',
    terms: 'Terms of Service',
  },
  fr: {
    keyDesc: "Pour commencer veuillez entrer votre clé d'API pour affilier votre extension à votre workspace.",
    next: 'Continuer',
    teamDesc: 'Veuillez sélectionner votre équipe au sein de votre organisation.',
    teamWarning: 'Ajouter au moins une équipe à votre structure',
    structureWarning: 'Ajouter au moins une structure et une équipe',
    active: 'Active',
    disconnected: 'Déconnecté',
    menu: ["Changer de structure ou d'équipe", 'Réinitialiser la configuration', "Quitter l'agent Corvane"],
    apply: "Changer d'équipe",
    reset: 'Réinitialiser',
    shutdown: 'Quitter Corvane',
    terms: "conditions d'utilisation",
  },
}

const CONNECT_ERROR =
  'Something went wrong while connecting. Check your API Key and your internet connection and try again.'

let server: PreviewServer
let url: string

beforeAll(async () => {
  if (!existsSync(join(WEB_DIR, 'dist', 'index.html'))) throw new Error('web/dist is missing: run npm run build first')
  rmSync(SHOTS_DIR, { recursive: true, force: true })
  mkdirSync(SHOTS_DIR, { recursive: true })
  server = await preview({ root: WEB_DIR, logLevel: 'silent', preview: { host: '127.0.0.1', port: 0 } })
  url = server.resolvedUrls?.local[0] ?? ''
  expect(url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/$/)
})

afterAll(async () => {
  await server?.close()
})

interface Popup {
  context: BrowserContext
  userDataDir: string
}

async function launchPopupBrowser(locale: string, colorScheme: 'light' | 'dark', deviceScaleFactor = 1): Promise<Popup> {
  const userDataDir = mkdtempSync(join(tmpdir(), 'corvane-page-'))
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    locale,
    colorScheme,
    deviceScaleFactor,
    viewport: { width: 420, height: 440 },
  })
  // The fake shell resizes the window by resizing the viewport.
  await context.exposeBinding('__fakeHostResize', ({ page }, width: number, height: number) =>
    page.setViewportSize({ width, height }),
  )
  return { context, userDataDir }
}

async function closePopupBrowser(popup: Popup | undefined) {
  await popup?.context.close()
  if (popup) rmSync(popup.userDataDir, { recursive: true, force: true })
}

// A fresh page with its own fake agent, as when the agent starts with no configuration.
async function openPopup(
  popup: Popup,
  organization: unknown,
  configured?: { apiKey: string; structure: string; team: string },
): Promise<{ page: Page; pageErrors: string[] }> {
  for (const old of popup.context.pages()) await old.close()
  const page = await popup.context.newPage()
  await page.setViewportSize({ width: 420, height: 440 })
  await page.addInitScript({
    content: `window.__fakeAgentSetup = ${JSON.stringify({
      validKey: VALID_KEY,
      organization,
      configured: configured && { ...configured, hasClient: true },
    })}`,
  })
  await page.addInitScript({ path: join(WEB_DIR, 'tests', 'browser', 'fakeAgent.js') })
  const pageErrors: string[] = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  await page.goto(url)
  return { page, pageErrors }
}

function agentValue<T>(page: Page, read: (agent: Record<string, unknown>) => T): Promise<T> {
  return page.evaluate(`(${read.toString()})(window.__fakeAgent)`) as Promise<T>
}

async function pickMenuEntry(page: Page, label: string) {
  await page.locator('.config-display-button').click()
  await page.waitForFunction(() => (window as unknown as { __fakeAgent: { menu: unknown } }).__fakeAgent.menu)
  await page.evaluate((label) => {
    const agent = (window as unknown as { __fakeAgent: { menu: { items: { id?: string; label?: string }[] } | null } })
      .__fakeAgent
    const item = agent.menu?.items.find((entry) => entry.label === label)
    agent.menu = null
    window.__corvaneHostEvent?.('menu-item-click', { id: item?.id })
    window.__corvaneHostEvent?.('menu-did-close', null)
  }, label)
}

async function focusWindow(page: Page) {
  await page.evaluate(() => window.__corvaneHostEvent?.('focus-changed', { focused: true }))
}

describe.each([
  ['en-US', 'en', 'light'],
  ['en-US', 'en', 'dark'],
  ['fr-FR', 'fr', 'light'],
  ['fr-FR', 'fr', 'dark'],
] as const)('the popup in %s (%s texts), %s', (locale, language, colorScheme) => {
  const texts = TEXTS[language]
  let popup: Popup | undefined
  let page: Page
  let shot = 0

  async function screenshot(name: string, animations: 'allow' | 'disabled' = 'disabled') {
    shot += 1
    const file = `${language}-${colorScheme}-${String(shot).padStart(2, '0')}-${name}.png`
    await page.screenshot({ path: join(SHOTS_DIR, file), omitBackground: true, animations })
  }

  beforeAll(async () => {
    popup = await launchPopupBrowser(locale, colorScheme)
  })

  afterAll(async () => {
    await closePopupBrowser(popup)
  })

  it('goes from key entry through the team choice to the Connected screen and its settings', async () => {
    const opened = await openPopup(popup!, ORGANIZATION)
    page = opened.page

    await expect.poll(() => page.locator('[data-test=key-step]').innerText()).toContain(texts.keyDesc)
    const panel = await page.locator('.container').evaluate((element) => {
      const style = getComputedStyle(element)
      return { radius: style.borderTopLeftRadius, background: style.backgroundColor, font: style.fontFamily }
    })
    expect(panel).toEqual({
      radius: '15px',
      background: colorScheme === 'dark' ? 'rgb(47, 47, 47)' : 'rgb(255, 255, 255)',
      font: '"Proxima Nova", Helvetica, Arial, sans-serif',
    })
    expect(await page.getByRole('link', { name: texts.terms }).getAttribute('target')).toBe('_blank')
    const next = page.getByRole('button', { name: texts.next })
    await page.locator('#api-key').fill('cvn-')
    await expect.poll(() => next.isDisabled()).toBe(true)
    await screenshot('key-entry')

    await page.locator('#api-key').fill('cvn-wrong')
    await next.click()
    await expect.poll(() => page.locator('[data-test=key-error]').innerText()).toBe(CONNECT_ERROR)
    await screenshot('key-error')

    await page.locator('#api-key').fill(VALID_KEY)
    await next.click()
    await page.locator('[data-test=loading-step] .loader').waitFor()
    await page.waitForTimeout(600)
    await screenshot('loader', 'allow')

    await expect.poll(() => page.locator('[data-test=team-step]').innerText()).toContain(texts.teamDesc)
    await screenshot('team-choice')
    await page.locator('[data-test=structure]').selectOption({ label: 'Sales' })
    await expect.poll(() => page.locator('[data-test=warning]').innerText()).toContain(texts.teamWarning)
    expect(await page.locator('[data-test=team]').count()).toBe(0)
    await screenshot('team-warning')
    await page.locator('[data-test=structure]').selectOption({ label: 'Engineering' })
    await page.locator('[data-test=team]').selectOption({ label: 'Platform' })
    await screenshot('team-chosen')
    await page.getByRole('button', { name: texts.next }).click()

    await expect.poll(() => page.locator('.green-chips').innerText()).toBe(texts.active)
    await expect.poll(() => page.locator('.container').innerText()).toContain('Acme Robotics')
    expect(await page.locator('.container').innerText()).toContain('9.8.7')
    expect(page.viewportSize()).toEqual({ width: 400, height: 200 })
    expect(await agentValue(page, (agent) => [agent.apiKey, agent.structure, agent.team])).toEqual([
      VALID_KEY,
      'str-eng',
      'team-platform',
    ])
    await screenshot('connected')

    const chosen = () =>
      page
        .locator('.configuration-c select')
        .evaluateAll((selects) => selects.map((select) => (select as HTMLSelectElement).selectedOptions[0]?.text))
    await pickMenuEntry(page, texts.menu[0])
    await expect.poll(() => page.viewportSize()).toEqual({ width: 400, height: 320 })
    await expect.poll(() => page.locator('.configuration-c [data-test=structure] option').count()).toBe(3)
    expect((await chosen())[0]).not.toBe('Engineering')
    await page.locator('.configuration-c .breadcrumb').click()
    await expect.poll(() => page.locator('.green-chips').count()).toBe(1)

    await pickMenuEntry(page, texts.menu[0])
    await expect.poll(chosen).toEqual(['Engineering', 'Platform'])
    await screenshot('change-team')
    await page.locator('.configuration-c [data-test=team]').selectOption({ label: 'Mobile' })
    await page.getByRole('button', { name: texts.apply }).click()
    await expect.poll(() => page.locator('.green-chips').count()).toBe(1)
    expect(await agentValue(page, (agent) => agent.team)).toBe('team-mobile')

    await pickMenuEntry(page, texts.menu[2])
    await page.locator('.configuration-s').waitFor()
    await screenshot('shutdown')
    await page.getByRole('button', { name: texts.shutdown }).click()
    await expect.poll(() => agentValue(page, (agent) => agent.exitCode)).toBe(1)

    await page.evaluate(() => ((window as unknown as { __fakeAgent: { online: boolean } }).__fakeAgent.online = false))
    await focusWindow(page)
    await expect.poll(() => page.locator('.red-chips').innerText()).toBe(texts.disconnected)
    await screenshot('disconnected')

    await page.evaluate(() => ((window as unknown as { __fakeAgent: { online: boolean } }).__fakeAgent.online = true))
    await focusWindow(page)
    await pickMenuEntry(page, texts.menu[1])
    await page.locator('.configuration-r').waitFor()
    await screenshot('reset')
    await page.getByRole('button', { name: texts.reset, exact: true }).click()
    await expect.poll(() => page.locator('[data-test=key-step]').count()).toBe(1)
    expect(page.viewportSize()).toEqual({ width: 420, height: 440 })
    expect(await agentValue(page, (agent) => agent.apiKey)).toBeNull()
    expect(opened.pageErrors).toEqual([])
  })

  it('keeps the rows apart and inside the panel whatever the organisation name', async () => {
    const layout = () =>
      page.evaluate(() => {
        const panel = document.querySelector('.container')!.getBoundingClientRect()
        const rows = [...document.querySelectorAll('.container .j-c-sb')].map((row) => {
          const [label, value] = [...row.children].map((child) => child.getBoundingClientRect())
          return { top: row.getBoundingClientRect().top, bottom: row.getBoundingClientRect().bottom, label, value }
        })
        return {
          gaps: rows.map((row) => row.value.left - row.label.right),
          spacing: rows.slice(1).map((row, i) => row.top - rows[i].bottom),
          heights: rows.map((row) => row.bottom - row.top),
          room: panel.bottom - rows[rows.length - 1].bottom,
        }
      })
    const configured = { apiKey: VALID_KEY, structure: 'str-eng', team: 'team-platform' }
    page = (await openPopup(popup!, ORGANIZATION, configured)).page
    await expect.poll(() => page.locator('.container').innerText()).toContain('Acme Robotics')
    const short = await layout()

    const name = 'Acme Robotics International Research and Development Laboratories of Northern Europe'
    const opened = await openPopup(popup!, { ...ORGANIZATION, name }, configured)
    page = opened.page
    await expect.poll(() => page.locator('.container').innerText()).toContain('9.8.7')
    await screenshot('long-organization-name')
    const long = await layout()
    for (const gap of long.gaps) expect(gap).toBeGreaterThanOrEqual(10)
    expect({ ...long, gaps: [] }).toEqual({ ...short, gaps: [] })
    expect(await page.getByTitle(name).count()).toBe(1)
    expect(opened.pageErrors).toEqual([])
  })

  it('warns with a reload link when the organisation has no structure', async () => {
    const opened = await openPopup(popup!, { id: 'org-2', name: 'Empty', structures: [] })
    page = opened.page
    await page.locator('#api-key').fill(VALID_KEY)
    await page.getByRole('button', { name: texts.next }).click()
    await expect.poll(() => page.locator('[data-test=warning]').innerText(), { timeout: 10_000 }).toContain(
      texts.structureWarning,
    )
    expect(await page.locator('[data-test=warning] a').count()).toBe(1)
    await screenshot('structure-warning')
    expect(opened.pageErrors).toEqual([])
  })
})

describe.each([1, 2])('the logo on a screen of scale %d', (scale) => {
  let popup: Popup | undefined

  beforeAll(async () => {
    popup = await launchPopupBrowser('en-US', 'light', scale)
  })

  afterAll(async () => {
    await closePopupBrowser(popup)
  })

  it('is drawn 26 pixels high from its drawing, and the page never fetches the PNG', async () => {
    const { page, pageErrors } = await openPopup(popup!, ORGANIZATION)
    const fetched: string[] = []
    page.on('request', (request) => fetched.push(request.url()))
    await page.reload()
    const logo = page.getByRole('img', { name: 'Corvane Logo' })
    await expect.poll(() => logo.evaluate((img: HTMLImageElement) => img.complete && img.currentSrc)).toMatch(
      /^data:image\/svg\+xml,/,
    )
    expect(await logo.evaluate((img) => img.getBoundingClientRect().height)).toBe(26)
    expect(fetched.filter((url) => url.endsWith('.png'))).toEqual([])
    expect(pageErrors).toEqual([])
  })
})

it('keeps the logo PNG, 3760 x 3840, among the built files', () => {
  const assets = join(WEB_DIR, 'dist', 'assets')
  const pngs = readdirSync(assets).filter((name) => name.endsWith('.png'))
  expect(pngs).toHaveLength(1)
  expect(pngs[0]).toMatch(/^logo-/)
  // The width and height of the PNG's header chunk.
  const header = readFileSync(join(assets, pngs[0])).subarray(16, 24)
  expect([header.readUInt32BE(0), header.readUInt32BE(4)]).toEqual([3760, 3840])
})
