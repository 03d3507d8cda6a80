// The page's one door to the agent; README.md beside this file is the contract the window shell implements.

export type AuthState = 'Connected' | 'NoApiKey' | 'NoTeam' | 'AuthError' | 'NetworkError'

export interface Team {
  id: string
  name: string
}

export interface Structure {
  id: string
  name: string
  teams: Team[]
}

export interface Organization {
  id: string
  name: string
  structures: Structure[]
}

export interface StructureAndTeam {
  structure: string
  team: string
}

export type Theme = 'dark' | 'light'

// The page's one choice between its two themes, from what the agent names or the browser prefers: anything but
// "dark" is light.
export function asTheme(value: unknown): Theme {
  return value === 'dark' ? 'dark' : 'light'
}

export interface HostEvents {
  'focus-changed': { focused: boolean }
  'theme-changed': { theme: Theme }
  'menu-item-click': { id: string }
  'menu-did-close': null
}

export type MenuItem =
  | { id: string; label: string; disabled: boolean; checked?: boolean }
  | { separator: true }

export interface MenuEntry {
  label: string
  disabled: boolean
  checked?: boolean
  action: () => void
}

export const MENU_SEPARATOR = 'separator' as const

export type MenuInput = MenuEntry | typeof MENU_SEPARATOR

interface Bridge {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { host?: Bridge } }
    __corvaneHostEvent?: (name: string, payload: unknown) => void
  }
}

function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

// Failures reject with the host's error text itself, as a plain string.
function decodeReply(cmd: string, reply: unknown): unknown {
  if (typeof reply !== 'string') throw `Invalid reply to ${cmd}: expected a JSON text.`
  let parsed: unknown
  try {
    parsed = JSON.parse(reply)
  } catch {
    throw `Invalid reply to ${cmd}: not JSON.`
  }
  if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) {
    if ('error' in parsed) {
      const { error } = parsed as { error: unknown }
      throw typeof error === 'string' ? error : JSON.stringify(error)
    }
    if ('ok' in parsed) return (parsed as { ok: unknown }).ok
  }
  throw `Invalid reply to ${cmd}: neither ok nor error.`
}

export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.webkit?.messageHandlers?.host
  if (!bridge) throw `Cannot call ${cmd}: the agent is not reachable from this page.`
  let reply: unknown
  try {
    reply = await bridge.postMessage({ cmd, args })
  } catch (error) {
    throw describe(error)
  }
  return decodeReply(cmd, reply) as T
}

type Listener = (payload: never) => void
const listeners = new Map<string, Set<Listener>>()

export function listen<E extends keyof HostEvents>(name: E, listener: (payload: HostEvents[E]) => void): () => void {
  const set = listeners.get(name) ?? new Set<Listener>()
  listeners.set(name, set)
  set.add(listener)
  return () => set.delete(listener)
}

window.__corvaneHostEvent = (name, payload) => {
  for (const listener of [...(listeners.get(name) ?? [])]) (listener as (payload: unknown) => void)(payload)
}

// Calls whose answer the page does not need: a failure is only worth a console line.
function fireAndForget(cmd: string, args: Record<string, unknown>): void {
  invoke(cmd, args).catch((error) => console.error(`Failed to call ${cmd}.`, error))
}

export const agent = {
  getAuthCurrentState: () => invoke<AuthState>('get_auth_current_state'),
  testAndSaveApiKey: (apiKey: string) => invoke<string>('test_and_save_api_key', { apiKey }),
  getOrganization: () => invoke<Organization>('get_organization'),
  getStructureAndTeam: () => invoke<StructureAndTeam>('get_structure_and_team'),
  saveStructureAndTeam: (structure: string, team: string) =>
    invoke<null>('save_structure_and_team', { saveStructureAndTeamRequest: { structure, team } }),
  isConfigurationManaged: () => invoke<{ is_managed: boolean }>('is_configuration_managed'),
  resetConfiguration: () => invoke<null>('reset_configuration'),
}

export const currentWindow = {
  setSize: (width: number, height: number) => fireAndForget('plugin:window|set_size', { width, height }),
  setSkipTaskbar: (skip: boolean) => fireAndForget('plugin:window|set_skip_taskbar', { skip }),
  setResizable: (resizable: boolean) => fireAndForget('plugin:window|set_resizable', { resizable }),
  hide: () => fireAndForget('plugin:window|hide', {}),
  theme: () => invoke<unknown>('plugin:window|theme').then(asTheme),
  onFocusChanged: (listener: (focused: boolean) => void) =>
    listen('focus-changed', (payload) => listener(payload?.focused === true)),
  onThemeChanged: (listener: (theme: Theme) => void) =>
    listen('theme-changed', (payload) => listener(asTheme(payload?.theme))),
}

export const application = {
  version: () => invoke<string>('plugin:app|version'),
  platform: () => invoke<string>('plugin:os|platform'),
  exit: (code: number) => invoke<never>('plugin:process|exit', { code }),
  openUrl: (url: string) => fireAndForget('plugin:shell|open', { url }),
}

let closeOpenMenu: (() => void) | undefined

// Listens to the menu's events only while it is open, so that a late event of an old menu runs nothing.
export async function showContextMenu(theme: Theme, entries: MenuInput[]): Promise<void> {
  closeOpenMenu?.()
  const actions = new Map<string, () => void>()
  const items: MenuItem[] = entries.map((entry, index) => {
    if (entry === MENU_SEPARATOR) return { separator: true }
    const id = `item-${index}`
    if (!entry.disabled) actions.set(id, entry.action)
    const { label, disabled, checked } = entry
    return checked === undefined ? { id, label, disabled } : { id, label, disabled, checked }
  })
  const stopClicks = listen('menu-item-click', (payload) => actions.get(payload?.id)?.())
  const stopClose = listen('menu-did-close', () => close())
  const close = () => {
    stopClicks()
    stopClose()
    if (closeOpenMenu === close) closeOpenMenu = undefined
  }
  closeOpenMenu = close
  try {
    await invoke<null>('plugin:context_menu|show_context_menu', { theme, items })
  } catch (error) {
    close()
    throw error
  }
}
