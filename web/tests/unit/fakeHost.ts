import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import type { Component } from 'vue'
import { makeI18n } from '../../src/i18n'
import { ORGANIZATION } from '../organization'

type Handler = (args: Record<string, unknown>) => unknown

const DEFAULTS: Record<string, Handler> = {
  get_auth_current_state: () => 'NoApiKey',
  get_structure_and_team: () => ({ structure: 'str-eng', team: 'team-platform' }),
  get_organization: () => ORGANIZATION,
  test_and_save_api_key: () => 'Authenticated',
  save_structure_and_team: () => null,
  is_configuration_managed: () => ({ is_managed: false }),
  reset_configuration: () => null,
  'plugin:window|theme': () => 'light',
  'plugin:app|version': () => '9.8.7',
  'plugin:os|platform': () => 'linux',
}

export interface Held {
  resolve: (value: unknown) => void
  reject: (text: string) => void
}

// Stands in for the window shell: answers each call the way the real bridge does, as one JSON text.
export class FakeHost {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = []
  private readonly handlers = new Map<string, Handler>(Object.entries(DEFAULTS))

  constructor() {
    window.webkit = {
      messageHandlers: {
        host: {
          postMessage: ({ cmd, args }) => {
            this.calls.push({ cmd, args })
            const handler = this.handlers.get(cmd) ?? (() => null)
            return Promise.resolve()
              .then(() => handler(args))
              .then(
                (value) => JSON.stringify({ ok: value ?? null }),
                (error) => JSON.stringify({ error: String(error) }),
              )
          },
        },
      },
    }
  }

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler)
    return this
  }

  answer(cmd: string, value: unknown): this {
    return this.on(cmd, () => value)
  }

  fail(cmd: string, text: string): this {
    return this.on(cmd, () => Promise.reject(text))
  }

  // The next calls of cmd wait until the test settles them, in call order.
  hold(cmd: string): Held[] {
    const held: Held[] = []
    this.on(cmd, () => new Promise((resolve, reject) => held.push({ resolve, reject })))
    return held
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args)
  }

  emit(name: string, payload: unknown = null): void {
    window.__corvaneHostEvent?.(name, payload)
  }
}

export async function mountWith(component: Component, props: Record<string, unknown> = {}, language = 'en-US') {
  const wrapper = mount(component, { props, global: { plugins: [makeI18n(language)] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

export async function chooseOption(wrapper: VueWrapper, selector: string, label: string) {
  const select = wrapper.find(selector)
  const index = select.findAll('option').findIndex((option) => option.text() === label)
  if (index < 0) throw new Error(`no entry ${label} in ${selector}`)
  ;(select.element as HTMLSelectElement).selectedIndex = index
  await select.trigger('change')
}
