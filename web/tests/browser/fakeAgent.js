// Injected before the page's own scripts: plays the window shell and the agent behind it, keeping the
// configuration in memory the way the agent keeps it on disk. window.__fakeAgentSetup tunes it.
;(() => {
  const setup = window.__fakeAgentSetup ?? {}
  const agent = {
    validKey: setup.validKey,
    organization: setup.organization,
    managed: setup.managed === true,
    online: true,
    apiKey: null,
    structure: null,
    team: null,
    hasClient: false,
    ...(setup.configured ?? {}),
    calls: [],
    menu: null,
    exitCode: null,
    opened: [],
  }
  window.__fakeAgent = agent

  const authState = () => {
    if (!agent.apiKey) return 'NoApiKey'
    if (!agent.structure) return 'NoTeam'
    return agent.online ? 'Connected' : 'NetworkError'
  }

  const handlers = {
    get_auth_current_state: () => authState(),
    test_and_save_api_key: ({ apiKey }) => {
      if (!agent.online) throw 'Failed to contact Corvane API.'
      if (apiKey !== agent.validKey) throw 'Failed to authenticate with the given api key.'
      Object.assign(agent, { apiKey, structure: null, team: null, hasClient: true })
      return 'Authenticated'
    },
    get_organization: () => {
      if (!agent.hasClient) throw 'Failed to get client organization'
      if (!agent.online) throw 'Request failed. unavailable'
      return agent.organization
    },
    get_structure_and_team: () => {
      if (!agent.structure || !agent.team) throw 'The configuration names no structure and team.'
      return { structure: agent.structure, team: agent.team }
    },
    save_structure_and_team: ({ saveStructureAndTeamRequest: request }) => {
      if (!agent.apiKey) throw 'Failed to read configuration file. Wrong JSON format.'
      Object.assign(agent, { structure: request.structure, team: request.team })
      return null
    },
    is_configuration_managed: () => ({ is_managed: agent.managed }),
    reset_configuration: () => {
      Object.assign(agent, { apiKey: null, structure: null, team: null })
      return null
    },
    'plugin:window|set_size': ({ width, height }) => window.__fakeHostResize(width, height).then(() => null),
    'plugin:window|set_skip_taskbar': () => null,
    'plugin:window|set_resizable': () => null,
    'plugin:window|hide': () => {
      agent.hidden = true
      return null
    },
    'plugin:window|theme': () => (window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'),
    'plugin:app|version': () => '9.8.7',
    'plugin:os|platform': () => 'linux',
    'plugin:process|exit': ({ code }) => {
      agent.exitCode = code
      return new Promise(() => {})
    },
    'plugin:shell|open': ({ url }) => {
      agent.opened.push(url)
      return null
    },
    'plugin:context_menu|show_context_menu': (menu) => {
      agent.menu = menu
      return null
    },
  }

  window.webkit = {
    messageHandlers: {
      host: {
        postMessage(message) {
          agent.calls.push(JSON.parse(JSON.stringify(message)))
          const handler = handlers[message.cmd]
          if (!handler) return Promise.resolve(JSON.stringify({ error: `command ${message.cmd} not found` }))
          return Promise.resolve()
            .then(() => handler(message.args))
            .then(
              (ok) => JSON.stringify({ ok: ok ?? null }),
              (error) => JSON.stringify({ error: String(error) }),
            )
        },
      },
    },
  }
})()
