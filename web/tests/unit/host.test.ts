import { afterEach, describe, expect, it, vi } from 'vitest'
import { agent, invoke, listen, MENU_SEPARATOR, showContextMenu } from '../../src/host'
import { FakeHost } from './fakeHost'

function bridgeReplying(reply: () => unknown) {
  const postMessage = vi.fn((_message: { cmd: string; args: Record<string, unknown> }) => Promise.resolve().then(reply))
  window.webkit = { messageHandlers: { host: { postMessage } } }
  return postMessage
}

afterEach(() => {
  delete window.webkit
})

describe('invoke', () => {
  it('posts the command name with its argument object', async () => {
    const postMessage = bridgeReplying(() => '{"ok":"Authenticated"}')
    await expect(agent.testAndSaveApiKey('abcde')).resolves.toBe('Authenticated')
    await agent.saveStructureAndTeam('s1', 't1')
    await agent.getOrganization()
    expect(postMessage.mock.calls.map(([message]) => message)).toEqual([
      { cmd: 'test_and_save_api_key', args: { apiKey: 'abcde' } },
      { cmd: 'save_structure_and_team', args: { saveStructureAndTeamRequest: { structure: 's1', team: 't1' } } },
      { cmd: 'get_organization', args: {} },
    ])
  })

  it.each([
    ['an ok value', '{"ok":{"structure":"s","team":"t"}}', { resolves: { structure: 's', team: 't' } }],
    ['ok null', '{"ok":null}', { resolves: null }],
    ['an error text', '{"error":"Failed to save the given api key."}', { rejects: 'Failed to save the given api key.' }],
    ['an error that is not a text', '{"error":{"code":3}}', { rejects: '{"code":3}' }],
    ['an object reply instead of a text', { ok: 1 }, { rejects: 'Invalid reply to x: expected a JSON text.' }],
    ['text that is not JSON', 'ok', { rejects: 'Invalid reply to x: not JSON.' }],
    ['JSON without ok or error', '{"value":1}', { rejects: 'Invalid reply to x: neither ok nor error.' }],
    ['a JSON array', '[1]', { rejects: 'Invalid reply to x: neither ok nor error.' }],
  ])('decodes %s', async (_, reply, outcome) => {
    bridgeReplying(() => reply)
    if ('resolves' in outcome) await expect(invoke('x')).resolves.toEqual(outcome.resolves)
    else await expect(invoke('x')).rejects.toBe(outcome.rejects)
  })

  it('rejects with the message of a failed post', async () => {
    bridgeReplying(() => {
      throw new Error('handler gone')
    })
    await expect(invoke('x')).rejects.toBe('handler gone')
  })

  it('rejects clearly when the page runs without the shell', async () => {
    await expect(invoke('get_auth_current_state')).rejects.toBe(
      'Cannot call get_auth_current_state: the agent is not reachable from this page.',
    )
  })
})

describe('host events', () => {
  it('reach the listeners of their name until they stop listening', () => {
    const focus = vi.fn()
    const stop = listen('focus-changed', focus)
    window.__corvaneHostEvent?.('focus-changed', { focused: true })
    window.__corvaneHostEvent?.('menu-did-close', null)
    window.__corvaneHostEvent?.('no-such-event', {})
    stop()
    window.__corvaneHostEvent?.('focus-changed', { focused: false })
    expect(focus.mock.calls).toEqual([[{ focused: true }]])
  })
})

describe('showContextMenu', () => {
  it('sends the entries as items and runs the picked action once, until the menu closes', async () => {
    const host = new FakeHost()
    const picked = vi.fn()
    const locked = vi.fn()
    await showContextMenu('dark', [
      { label: 'Managed', disabled: false, checked: true, action: () => picked('managed') },
      MENU_SEPARATOR,
      { label: 'Reset', disabled: true, action: locked },
      { label: 'Quit', disabled: false, action: () => picked('quit') },
    ])
    expect(host.callsOf('plugin:context_menu|show_context_menu')).toEqual([
      {
        theme: 'dark',
        items: [
          { id: 'item-0', label: 'Managed', disabled: false, checked: true },
          { separator: true },
          { id: 'item-2', label: 'Reset', disabled: true },
          { id: 'item-3', label: 'Quit', disabled: false },
        ],
      },
    ])
    host.emit('menu-item-click', { id: 'item-2' })
    host.emit('menu-item-click', { id: 'item-3' })
    host.emit('menu-did-close')
    host.emit('menu-item-click', { id: 'item-0' })
    expect(locked).not.toHaveBeenCalled()
    expect(picked.mock.calls).toEqual([['quit']])
  })

  it('drops the listeners of a menu that a newer one replaced or that failed to show', async () => {
    const host = new FakeHost()
    const first = vi.fn()
    const second = vi.fn()
    await showContextMenu('light', [{ label: 'A', disabled: false, action: first }])
    await showContextMenu('light', [{ label: 'B', disabled: false, action: second }])
    host.emit('menu-item-click', { id: 'item-0' })
    expect(first).not.toHaveBeenCalled()
    expect(second).toHaveBeenCalledOnce()

    host.fail('plugin:context_menu|show_context_menu', 'no menu')
    const third = vi.fn()
    await expect(showContextMenu('light', [{ label: 'C', disabled: false, action: third }])).rejects.toBe('no menu')
    host.emit('menu-item-click', { id: 'item-0' })
    expect(third).not.toHaveBeenCalled()
  })
})
