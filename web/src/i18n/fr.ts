export default {
  'auth-form-step1': {
    desc: "Pour commencer veuillez entrer votre clé d'API pour affilier votre extension à votre workspace.",
    'api-key': "Clé d'authentification",
    terms:
      'En cliquant sur continuer, vous acceptez les <a href="https://corvane.io/fr/terms" target="_blank">conditions d\'utilisation</a> et <a href="https://corvane.io/fr/privacy" target="_blank">la politique de confidentialité</a>.',
    next: 'Continuer',
  },
  'auth-form-step3': {
    desc: 'Veuillez sélectionner votre équipe au sein de votre organisation.',
    teamGroup: "Sélectionner un groupe d'équipe",
    structureWarning:
      "Votre organisation n'est pas correctement configurée. Ajouter au moins une structure et une équipe depuis l'onglet organisation de l'application.",
    team: 'Sélectionner une équipe',
    teamWarning:
      "Votre organisation n'est pas correctement configurée. Ajouter au moins une équipe à votre structure depuis l'onglet organisation de l'application.",
    reload: 'Recharger',
  },
  connected: {
    state: 'État de la collecte',
    active: 'Active',
    version: 'Version',
    organization: 'Organisation',
    networkError: 'Déconnecté',
  },
  settings: {
    title: 'Paramètres',
    managed: 'Corvane est géré par votre organisation',
    shutdown: {
      title: "Quitter l'agent Corvane",
      button: 'Quitter Corvane',
    },
    changeTeam: {
      title: "Changer de structure ou d'équipe",
      button: "Changer d'équipe",
    },
    reset: {
      title: 'Réinitialiser la configuration',
      button: 'Réinitialiser',
    },
  },
}
