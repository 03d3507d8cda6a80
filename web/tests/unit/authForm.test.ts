import { enableAutoUnmount, flushPromises, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import AuthForm from '../../src/components/AuthForm.vue'
import { ORGANIZATION } from '../organization'
import { chooseOption, FakeHost, mountWith } from './fakeHost'

const CONNECT_ERROR =
  'Something went wrong while connecting. Check your API Key and your internet connection and try again.'

enableAutoUnmount(afterEach)

let host: FakeHost
beforeEach(() => {
  host = new FakeHost()
})

function step(wrapper: VueWrapper) {
  for (const [name, selector] of [
    ['key', '[data-test=key-step]'],
    ['loading', '[data-test=loading-step]'],
    ['team', '[data-test=team-step]'],
  ])
    if (wrapper.find(selector).exists()) return wrapper.find('[data-test=key-error]').exists() ? 'key-error' : name
  return 'none'
}

async function enterKey(wrapper: VueWrapper, key: string) {
  await wrapper.find('input').setValue(key)
  await wrapper.find('[data-test=next]').trigger('click')
}

function pick(wrapper: VueWrapper, choice: 'structure' | 'team', label: string) {
  return chooseOption(wrapper, `[data-test=${choice}]`, label)
}

// The key test waits at least this long before the form moves on.
async function waitOutLoader() {
  await vi.advanceTimersByTimeAsync(2000)
  await flushPromises()
}

describe('AuthForm key entry', () => {
  it('gives the key field the keys when it opens and when the popup comes back, and Enter acts as Next', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const wrapper = await mountWith(AuthForm, { state: 'NoApiKey' })
    const field = wrapper.find('input').element
    expect(document.activeElement).toBe(field)
    field.blur()
    host.emit('focus-changed', { focused: true })
    await flushPromises()
    expect(document.activeElement).toBe(field)

    await wrapper.find('input').setValue('abcd')
    await wrapper.find('input').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(host.callsOf('test_and_save_api_key')).toEqual([])
    expect(step(wrapper)).toBe('key')

    await wrapper.find('input').setValue('abcde')
    await wrapper.find('input').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(host.callsOf('test_and_save_api_key')).toEqual([{ apiKey: 'abcde' }])
    expect(step(wrapper)).toBe('loading')
    await waitOutLoader()
    expect(step(wrapper)).toBe('team')
    vi.useRealTimers()
  })

  it('enables Next from the fifth character of the key', async () => {
    const wrapper = await mountWith(AuthForm, { state: 'NoApiKey' })
    const next = wrapper.find('[data-test=next]')
    for (const [key, disabled] of [
      ['', true],
      ['abcd', true],
      ['abcde', false],
      ['ééééé', false],
      ['🔑🔑🔑🔑', true],
    ] as const) {
      await wrapper.find('input').setValue(key)
      expect(next.attributes('disabled') !== undefined, key).toBe(disabled)
    }
  })

  it('shows nothing while the structures of a NoTeam entry load', async () => {
    const organizations = host.hold('get_organization')
    const wrapper = await mountWith(AuthForm, { state: 'NoTeam' })
    expect(step(wrapper)).toBe('none')
    organizations[0].resolve(ORGANIZATION)
    await flushPromises()
    expect(step(wrapper)).toBe('team')
  })

  it('sets the window to 420 × 440 and starts by the page state', async () => {
    for (const [state, first] of [
      ['NoApiKey', 'key'],
      ['AuthError', 'key-error'],
      ['NoTeam', 'team'],
    ]) {
      const wrapper = await mountWith(AuthForm, { state })
      expect(step(wrapper), state).toBe(first)
      wrapper.unmount()
    }
    expect(host.callsOf('plugin:window|set_size')).toEqual(Array(3).fill({ width: 420, height: 440 }))
  })

  it('shows the step 4 error in English also in the French page', async () => {
    const wrapper = await mountWith(AuthForm, { state: 'AuthError' }, 'fr-FR')
    expect(wrapper.text()).toContain("Pour commencer veuillez entrer votre clé d'API")
    expect(wrapper.find('[data-test=key-error]').text()).toBe(CONNECT_ERROR)
    expect(wrapper.find('[data-test=next]').text()).toBe('Continuer')
  })
})

describe('AuthForm key test', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  })
  afterEach(() => {
    vi.useRealTimers()
  })

  it('shows the loader for 2,000 ms even when the key test answers at once', async () => {
    const wrapper = await mountWith(AuthForm, { state: 'NoApiKey' })
    await enterKey(wrapper, 'cvn-valid-key')
    await flushPromises()
    expect(host.callsOf('test_and_save_api_key')).toEqual([{ apiKey: 'cvn-valid-key' }])
    expect(host.callsOf('get_organization')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1999)
    expect(step(wrapper)).toBe('loading')
    expect(wrapper.find('.loader').exists()).toBe(true)
    expect(wrapper.emitted('state-changed')).toBeUndefined()
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    expect(step(wrapper)).toBe('team')
    expect(wrapper.emitted('state-changed')).toEqual([['NoTeam']])
  })

  it('moves to NoTeam with an organisation without structures, and warns with a reload link', async () => {
    host.answer('get_organization', { id: 'org-1', name: 'Empty', structures: [] })
    const wrapper = await mountWith(AuthForm, { state: 'NoApiKey' })
    await enterKey(wrapper, 'cvn-valid-key')
    await waitOutLoader()
    expect(wrapper.emitted('state-changed')).toEqual([['NoTeam']])
    const warnings = wrapper.findAll('[data-test=warning]')
    expect(warnings.map((w) => w.text())).toEqual([
      "Your organization is not properly configured. Add at least one structure and one team from the organization's tab in the app.Refresh",
    ])
    expect(wrapper.find('[data-test=next]').attributes('disabled')).toBeDefined()

    host.answer('get_organization', ORGANIZATION)
    await warnings[0].find('a').trigger('click')
    expect(step(wrapper)).toBe('loading')
    await flushPromises()
    expect(step(wrapper)).toBe('team')
    expect(wrapper.findAll('[data-test=structure] option').map((o) => o.text())).toEqual([
      'Choose a team group',
      'Engineering',
      'Sales',
    ])
    expect(wrapper.find('[data-test=warning]').exists()).toBe(false)
  })

  it.each([
    ['the key test fails', 'test_and_save_api_key', 'Failed to authenticate with the given api key.'],
    ['loading the structures fails', 'get_organization', 'Failed to get client organization'],
  ])('goes to step 4 and stays there when %s', async (_, cmd, text) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    host.fail(cmd, text)
    const wrapper = await mountWith(AuthForm, { state: 'NoApiKey' })
    await enterKey(wrapper, 'cvn-wrong-key')
    await waitOutLoader()
    expect(step(wrapper)).toBe('key-error')
    expect(wrapper.emitted('state-changed')).toBeUndefined()
    expect(errors.mock.calls.flat()).toContain(text)
    expect(host.callsOf('get_organization')).toHaveLength(1)
  })

  it('ignores a superseded attempt that finishes while a newer key test runs', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    host.fail('test_and_save_api_key', 'Failed to authenticate with the given api key.')
    const organizations = host.hold('get_organization')
    const wrapper = await mountWith(AuthForm, { state: 'NoApiKey' })
    await enterKey(wrapper, 'cvn-wrong-key')
    await flushPromises()
    expect(step(wrapper)).toBe('key-error')

    const tests = host.hold('test_and_save_api_key')
    await enterKey(wrapper, 'cvn-valid-key')
    await flushPromises()
    organizations[0].resolve(ORGANIZATION)
    await waitOutLoader()
    expect(step(wrapper)).toBe('loading')
    expect(wrapper.emitted('state-changed')).toBeUndefined()

    tests[0].resolve('Authenticated')
    await flushPromises()
    organizations[1].resolve(ORGANIZATION)
    await flushPromises()
    expect(step(wrapper)).toBe('team')
    expect(wrapper.emitted('state-changed')).toEqual([['NoTeam']])
  })
})

describe('AuthForm team choice', () => {
  async function teamStep() {
    const wrapper = await mountWith(AuthForm, { state: 'NoTeam' })
    expect(step(wrapper)).toBe('team')
    return wrapper
  }

  it('hides the team choice and warns for a structure without teams', async () => {
    const wrapper = await teamStep()
    expect(wrapper.find('[data-test=team]').exists()).toBe(false)
    await pick(wrapper, 'structure', 'Sales')
    expect(wrapper.find('[data-test=team]').exists()).toBe(false)
    expect(wrapper.findAll('[data-test=warning]').map((w) => w.find('span').text())).toEqual([
      "Your organization is not properly configured. Add at least one team to your structure from the organization's tab in the app.",
    ])
    expect(wrapper.find('[data-test=next]').attributes('disabled')).toBeDefined()
  })

  it('saves the chosen structure and team, then ends with Connected', async () => {
    const wrapper = await teamStep()
    await pick(wrapper, 'structure', 'Engineering')
    expect(wrapper.findAll('[data-test=team] option').map((o) => o.text())).toEqual(['Choose a team', 'Platform', 'Mobile'])
    expect(wrapper.find('[data-test=next]').attributes('disabled')).toBeDefined()
    await pick(wrapper, 'team', 'Mobile')
    await wrapper.find('[data-test=next]').trigger('click')
    await flushPromises()
    expect(host.callsOf('save_structure_and_team')).toEqual([
      { saveStructureAndTeamRequest: { structure: 'str-eng', team: 'team-mobile' } },
    ])
    expect(wrapper.emitted('state-changed')).toEqual([['Connected']])
  })

  it('forgets the team when another structure is picked, so no mixed pair is saved', async () => {
    const wrapper = await teamStep()
    await pick(wrapper, 'structure', 'Engineering')
    await pick(wrapper, 'team', 'Platform')
    await pick(wrapper, 'structure', 'Sales')
    await wrapper.find('[data-test=next]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-test=next]').attributes('disabled')).toBeDefined()
    expect(host.callsOf('save_structure_and_team')).toEqual([])
  })

  it('stays on the choice when the save fails, so the user can press again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    host.fail('save_structure_and_team', 'Failed to save the given api key.')
    const wrapper = await teamStep()
    await pick(wrapper, 'structure', 'Engineering')
    await pick(wrapper, 'team', 'Platform')
    await wrapper.find('[data-test=next]').trigger('click')
    await flushPromises()
    expect(step(wrapper)).toBe('team')
    expect(wrapper.emitted('state-changed')).toBeUndefined()
    expect(wrapper.find('[data-test=next]').attributes('disabled')).toBeUndefined()
  })
})
