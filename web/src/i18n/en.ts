export default {
  'auth-form-step1': {
    desc: 'Start by providing your API Key to authenticate to your workspace.',
    'api-key': 'Authentication key',
    terms:
      'By clicking the next button, you agree to the <a href="https://corvane.io/terms" target="_blank">Terms of Service</a> and <a href="https://corvane.io/privacy" target="_blank">Privacy Policy</a>.',
    next: 'Next',
  },
  'auth-form-step3': {
    desc: 'Please choose the team you belong to.',
    teamGroup: 'Choose a team group',
    structureWarning:
      "Your organization is not properly configured. Add at least one structure and one team from the organization's tab in the app.",
    team: 'Choose a team',
    teamWarning:
      "Your organization is not properly configured. Add at least one team to your structure from the organization's tab in the app.",
    reload: 'Refresh',
  },
  connected: {
    state: 'Data collection status',
    active: 'Active',
    version: 'Version',
    organization: 'Organization',
    networkError: 'Disconnected',
  },
  settings: {
    title: 'Settings',
    managed: 'Corvane is managed by your organization',
    shutdown: {
      title: 'Shutdown Corvane',
      button: 'Shutdown Corvane',
    },
    changeTeam: {
      title: 'Change your team',
      button: 'Apply',
    },
    reset: {
      title: 'Reset configuration',
      button: 'Reset',
    },
  },
}
