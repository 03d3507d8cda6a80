import { enableAutoUnmount, flushPromises, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import App from '../../src/App.vue'
import AuthForm from '../../src/components/AuthForm.vue'
import type { AuthState } from '../../src/host'
import { ORGANIZATION } from '../organization'
import { chooseOption, FakeHost, mountWith } from './fakeHost'

enableAutoUnmount(afterEach)

let host: FakeHost
beforeEach(() => {
  host = new FakeHost()
})

function connectedAgent(): FakeHost {
  return host.answer('get_auth_current_state', 'Connected')
}

function settingsButton(wrapper: VueWrapper) {
  return wrapper.find('.config-display-button')
}

type ShownMenu = { theme: string; items: { id?: string; label?: string; disabled?: boolean; checked?: boolean; separator?: true }[] }

async function openMenu(wrapper: VueWrapper): Promise<ShownMenu> {
  await settingsButton(wrapper).trigger('click')
  await flushPromises()
  return host.callsOf('plugin:context_menu|show_context_menu').at(-1) as ShownMenu
}

async function pickMenuEntry(wrapper: VueWrapper, label: string) {
  const menu = await openMenu(wrapper)
  host.emit('menu-item-click', { id: menu.items.find((item) => item.label === label)?.id })
  host.emit('menu-did-close')
  await flushPromises()
}

describe('App start', () => {
  it('sets up its window, theme and platform, then shows the answered state', async () => {
    host.answer('plugin:window|theme', 'dark').answer('plugin:os|platform', 'win32')
    const wrapper = await mountWith(App)
    expect(host.calls.slice(0, 3)).toEqual([
      { cmd: 'plugin:window|set_skip_taskbar', args: { skip: true } },
      { cmd: 'plugin:window|set_resizable', args: { resizable: false } },
      { cmd: 'plugin:window|set_size', args: { width: 420, height: 440 } },
    ])
    expect(document.documentElement.dataset.theme).toBe('dark')
    expect(wrapper.classes()).toEqual(['container', 'win32'])
    expect(wrapper.findComponent(AuthForm).exists()).toBe(true)
    expect(host.callsOf('get_structure_and_team')).toEqual([])
  })

  it('shows the loader until the first state arrives', async () => {
    const states = host.hold('get_auth_current_state')
    const wrapper = await mountWith(App)
    expect(wrapper.find('.container > .loader').exists()).toBe(true)
    states[0].resolve('Connected')
    await flushPromises()
    expect(wrapper.find('.container > .loader').exists()).toBe(false)
    expect(wrapper.text()).toContain('Active')
  })

  it('shows NetworkError and logs the reason when the state cannot be had', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    host.fail('get_auth_current_state', 'command get_auth_current_state not found')
    const wrapper = await mountWith(App)
    expect(errors).toHaveBeenCalledWith('Failed to get current auth state.', 'command get_auth_current_state not found')
    expect(wrapper.text()).toContain('Disconnected')
    expect(wrapper.find('.red-chips').exists()).toBe(true)
    expect(host.callsOf('get_structure_and_team')).toEqual([])
  })

  it('keeps the same form while the state moves from NoApiKey to NoTeam', async () => {
    const wrapper = await mountWith(App)
    const formId = wrapper.findComponent(AuthForm).vm.$.uid
    host.answer('get_auth_current_state', 'NoTeam')
    host.emit('focus-changed', { focused: true })
    await flushPromises()
    expect(wrapper.findComponent(AuthForm).vm.$.uid).toBe(formId)
    expect(wrapper.find('[data-test=key-step]').exists()).toBe(true)
    expect(host.callsOf('get_organization')).toEqual([])
  })
})

describe('Topbar', () => {
  it.each<[string, boolean]>([
    ['Loading', false],
    ['NoApiKey', false],
    ['NoTeam', false],
    ['AuthError', false],
    ['Connected', true],
    ['NetworkError', true],
  ])('in %s shows the settings button: %s', async (state, shown) => {
    if (state === 'Loading') host.hold('get_auth_current_state')
    else host.answer('get_auth_current_state', state as AuthState)
    const wrapper = await mountWith(App)
    expect(settingsButton(wrapper).exists()).toBe(shown)
  })

  it('offers change team, reset and shut down when not managed', async () => {
    const wrapper = await mountWith(App)
    connectedAgent().emit('focus-changed', { focused: true })
    await flushPromises()
    const menu = await openMenu(wrapper)
    expect(menu.theme).toBe('light')
    expect(menu.items.map(({ label, disabled, separator }) => (separator ? '---' : [label, disabled]))).toEqual([
      ['Change your team', false],
      ['Reset configuration', false],
      '---',
      ['Shutdown Corvane', false],
    ])
  })

  it('starts the managed menu with the ticked managed entry and a separator, the rest disabled', async () => {
    connectedAgent().answer('is_configuration_managed', { is_managed: true }).answer('plugin:window|theme', 'dark')
    const wrapper = await mountWith(App, {}, 'fr-FR')
    expect(settingsButton(wrapper).classes()).toContain('darkmode')
    const menu = await openMenu(wrapper)
    expect(menu.theme).toBe('dark')
    expect(menu.items.map(({ id, ...rest }) => rest)).toEqual([
      { label: 'Corvane est géré par votre organisation', disabled: false, checked: true },
      { separator: true },
      { label: "Changer de structure ou d'équipe", disabled: true },
      { label: 'Réinitialiser la configuration', disabled: true },
      { separator: true },
      { label: "Quitter l'agent Corvane", disabled: true },
    ])
    host.emit('menu-item-click', { id: menu.items[0].id })
    host.emit('menu-item-click', { id: menu.items[2].id })
    await flushPromises()
    expect(host.callsOf('plugin:shell|open')).toEqual([{ url: 'https://corvane.io' }])
    expect(wrapper.find('.configuration-c').exists()).toBe(false)
  })

  it('keeps the unmanaged menu and logs when the managed state cannot be had', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    connectedAgent().fail('is_configuration_managed', 'boom')
    const wrapper = await mountWith(App)
    expect(errors).toHaveBeenCalledWith('Failed to get configuration managed state.', 'boom')
    const menu = await openMenu(wrapper)
    expect(menu.items.every((item) => !item.disabled && !item.checked)).toBe(true)
  })

  it("follows the desktop's theme live, as the agent reports it, for the style and the settings image", async () => {
    const wrapper = await mountWith(App)
    connectedAgent().emit('focus-changed', { focused: true })
    await flushPromises()
    expect(document.documentElement.dataset.theme).toBe('light')
    expect(settingsButton(wrapper).classes()).toContain('lightmode')
    host.emit('theme-changed', { theme: 'dark' })
    await flushPromises()
    expect(document.documentElement.dataset.theme).toBe('dark')
    expect(settingsButton(wrapper).classes()).toContain('darkmode')
    expect((await openMenu(wrapper)).theme).toBe('dark')
    host.emit('theme-changed', { theme: 'light' })
    await flushPromises()
    expect(document.documentElement.dataset.theme).toBe('light')
  })

  it('takes any theme but dark, answered or reported, as light', async () => {
    connectedAgent().answer('plugin:window|theme', 'Dark')
    const wrapper = await mountWith(App)
    host.emit('focus-changed', { focused: true })
    await flushPromises()
    expect(document.documentElement.dataset.theme).toBe('light')
    host.emit('theme-changed', { theme: 'dark' })
    await flushPromises()
    expect(document.documentElement.dataset.theme).toBe('dark')
    host.emit('theme-changed', { theme: 'high-contrast' })
    await flushPromises()
    expect(document.documentElement.dataset.theme).toBe('light')
    expect(settingsButton(wrapper).classes()).toContain('lightmode')
    expect((await openMenu(wrapper)).theme).toBe('light')
  })

  it('hides the popup on Escape and keeps the key for itself', async () => {
    await mountWith(App)
    const escape = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true })
    const other = new KeyboardEvent('keydown', { key: 'a', cancelable: true })
    document.dispatchEvent(escape)
    document.dispatchEvent(other)
    await flushPromises()
    expect(host.callsOf('plugin:window|hide')).toEqual([{}])
    expect([escape.defaultPrevented, other.defaultPrevented]).toEqual([true, false])
  })
})

describe('settings screens', () => {
  it('ChangeTeam starts from the saved pair and saves a new one, then refreshes', async () => {
    connectedAgent().answer('get_structure_and_team', { structure: 'str-eng', team: 'team-platform' })
    const wrapper = await mountWith(App)
    await pickMenuEntry(wrapper, 'Change your team')
    expect(host.callsOf('plugin:window|set_size').at(-1)).toEqual({ width: 400, height: 320 })
    const [structure, team] = wrapper.findAll('.configuration-c select').map((s) => s.element as HTMLSelectElement)
    expect(structure.selectedOptions[0].text).toBe('Engineering')
    expect(team.selectedOptions[0].text).toBe('Platform')

    await chooseOption(wrapper, '.configuration-c [data-test=team]', 'Mobile')
    const refreshes = host.callsOf('get_auth_current_state').length
    await wrapper.find('.configuration-c button').trigger('click')
    await flushPromises()
    expect(host.callsOf('save_structure_and_team')).toEqual([
      { saveStructureAndTeamRequest: { structure: 'str-eng', team: 'team-mobile' } },
    ])
    expect(host.callsOf('get_auth_current_state')).toHaveLength(refreshes + 1)
    expect(wrapper.find('.configuration-c').exists()).toBe(false)
  })

  it('ChangeTeam shows only the first entries when nothing is saved and the organisation fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    connectedAgent().fail('get_structure_and_team', 'no team').fail('get_organization', 'Failed to get client organization')
    const wrapper = await mountWith(App)
    await pickMenuEntry(wrapper, 'Change your team')
    expect(wrapper.findAll('.configuration-c option').map((o) => o.text())).toEqual([
      'Choose a team group',
      'Choose a team',
    ])
    expect(wrapper.find('.configuration-c button').attributes('disabled')).toBeDefined()
  })

  it('ChangeTeam shows the team placeholder when a team is saved and the organisation fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    connectedAgent()
      .answer('get_structure_and_team', { structure: 'str-eng', team: 'team-platform' })
      .fail('get_organization', 'Failed to get client organization')
    const wrapper = await mountWith(App)
    await pickMenuEntry(wrapper, 'Change your team')
    const [structure, team] = wrapper.findAll('.configuration-c select').map((s) => s.element as HTMLSelectElement)
    expect(structure.selectedOptions[0]?.text).toBe('Choose a team group')
    expect(team.selectedOptions[0]?.text).toBe('Choose a team')
    expect(wrapper.find('.configuration-c button').attributes('disabled')).toBeDefined()
  })

  it('a focus gain while ChangeTeam is open refreshes the state and closes it', async () => {
    const wrapper = await mountWith(App)
    connectedAgent().emit('focus-changed', { focused: true })
    await flushPromises()
    await pickMenuEntry(wrapper, 'Change your team')
    expect(wrapper.find('.configuration-c').exists()).toBe(true)
    const refreshes = host.callsOf('get_auth_current_state').length
    host.emit('focus-changed', { focused: false })
    await flushPromises()
    expect(wrapper.find('.configuration-c').exists()).toBe(true)
    host.emit('focus-changed', { focused: true })
    await flushPromises()
    expect(host.callsOf('get_auth_current_state')).toHaveLength(refreshes + 1)
    expect(wrapper.find('.configuration-c').exists()).toBe(false)
    expect(wrapper.text()).toContain('Active')
  })

  it('Reset removes the configuration and its refresh leads to the key entry', async () => {
    const wrapper = await mountWith(App)
    connectedAgent().emit('focus-changed', { focused: true })
    await flushPromises()
    await pickMenuEntry(wrapper, 'Reset configuration')
    expect(wrapper.find('.configuration-r').text()).toContain('Reset configuration')
    host.on('reset_configuration', () => {
      host.answer('get_auth_current_state', 'NoApiKey')
      return null
    })
    await wrapper.find('.configuration-r button.danger').trigger('click')
    await flushPromises()
    expect(host.callsOf('reset_configuration')).toHaveLength(1)
    expect(wrapper.find('[data-test=key-step]').exists()).toBe(true)
    expect(settingsButton(wrapper).exists()).toBe(false)
  })

  it('a failed reset leaves the screen as it was', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    connectedAgent().fail('reset_configuration', 'Failed to create config file')
    const wrapper = await mountWith(App)
    await pickMenuEntry(wrapper, 'Reset configuration')
    const refreshes = host.callsOf('get_auth_current_state').length
    await wrapper.find('.configuration-r button.danger').trigger('click')
    await flushPromises()
    expect(wrapper.find('.configuration-r').exists()).toBe(true)
    expect(host.callsOf('get_auth_current_state')).toHaveLength(refreshes)
  })

  it('Shutdown exits with status 1; its back link refreshes instead', async () => {
    connectedAgent().hold('plugin:process|exit')
    const wrapper = await mountWith(App)
    await pickMenuEntry(wrapper, 'Shutdown Corvane')
    expect(wrapper.find('.configuration-s').text()).toContain('Shutdown Corvane')
    await wrapper.find('.configuration-s button.danger').trigger('click')
    expect(host.callsOf('plugin:process|exit')).toEqual([{ code: 1 }])

    const refreshes = host.callsOf('get_auth_current_state').length
    await wrapper.find('.configuration-s .breadcrumb').trigger('click')
    await flushPromises()
    expect(host.callsOf('get_auth_current_state')).toHaveLength(refreshes + 1)
    expect(wrapper.find('.configuration-s').exists()).toBe(false)
  })

  it('back links keep the arrow chosen when the screen opened', async () => {
    connectedAgent().answer('plugin:window|theme', 'dark')
    const wrapper = await mountWith(App)
    await pickMenuEntry(wrapper, 'Reset configuration')
    const arrow = () => wrapper.find('.breadcrumb img').attributes('src')
    const darkArrow = arrow()
    host.emit('theme-changed', { theme: 'light' })
    await flushPromises()
    expect(arrow()).toBe(darkArrow)
    await wrapper.find('.breadcrumb').trigger('click')
    await flushPromises()
    await pickMenuEntry(wrapper, 'Reset configuration')
    expect(arrow()).not.toBe(darkArrow)
  })
})

describe('Connected', () => {
  it('shows the organisation and the version, sized 400 × 200', async () => {
    connectedAgent()
    const wrapper = await mountWith(App)
    expect(host.callsOf('plugin:window|set_size').at(-1)).toEqual({ width: 400, height: 200 })
    expect(wrapper.text()).toContain('Organization')
    expect(wrapper.text()).toContain(ORGANIZATION.name)
    expect(wrapper.text()).toContain('9.8.7')
    expect(wrapper.find('.green-chips').text()).toBe('Active')
  })

  it('keeps the placeholders while the answers are missing', async () => {
    connectedAgent().hold('get_organization')
    host.hold('plugin:app|version')
    const wrapper = await mountWith(App, {}, 'fr-FR')
    const values = wrapper.findAll('.j-c-sb').map((row) => row.findAll('span').map((s) => s.text()))
    expect(values).toEqual([
      ['Organisation', '-'],
      ['Version', '-'],
      ['État de la collecte', 'Active'],
    ])
  })
})
