import { describe, expect, it, vi } from 'vitest'
import { chooseLocale, makeI18n } from '../../src/i18n'
import en from '../../src/i18n/en'
import fr from '../../src/i18n/fr'

function keys(table: object, prefix = ''): string[] {
  return Object.entries(table).flatMap(([key, value]) =>
    typeof value === 'string' ? [prefix + key] : keys(value, `${prefix}${key}.`),
  )
}

describe('language', () => {
  it.each([
    ['fr-FR', 'fr'],
    ['fr', 'en'],
    ['fr-CA', 'en'],
    ['fr-fr', 'en'],
    ['en-US', 'en'],
    ['de-DE', 'en'],
    [undefined, 'en'],
  ])('%s gives %s', (language, locale) => {
    expect(chooseLocale(language)).toBe(locale)
  })

  it('falls back to English for a text the French table lacks', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const i18n = makeI18n('fr-FR')
    i18n.global.setLocaleMessage('fr', { connected: { state: 'État de la collecte' } } as never)
    expect(i18n.global.t('connected.state')).toBe('État de la collecte')
    expect(i18n.global.t('connected.version')).toBe('Version')
    expect(i18n.global.t('settings.reset.button')).toBe('Reset')
  })
})

describe('message tables', () => {
  it('have the same 23 keys in both languages', () => {
    expect(keys(en)).toHaveLength(23)
    expect(keys(fr)).toEqual(keys(en))
  })

  it.each([
    ['en-US', 'settings.shutdown.title', 'Shutdown Corvane'],
    ['fr-FR', 'settings.shutdown.title', "Quitter l'agent Corvane"],
    ['fr-FR', 'settings.changeTeam.button', "Changer d'équipe"],
    ['fr-FR', 'connected.networkError', 'Déconnecté'],
    ['fr-FR', 'auth-form-step3.teamGroup', "Sélectionner un groupe d'équipe"],
  ])('%s renders %s as written', (language, key, text) => {
    expect(makeI18n(language).global.t(key)).toBe(text)
  })

  it.each([
    ['en-US', [['https://corvane.io/terms', 'Terms of Service'], ['https://corvane.io/privacy', 'Privacy Policy']]],
    [
      'fr-FR',
      [
        ['https://corvane.io/fr/terms', "conditions d'utilisation"],
        ['https://corvane.io/fr/privacy', 'la politique de confidentialité'],
      ],
    ],
  ])('the %s terms carry two links that open in a new browsing context', (language, links) => {
    const holder = document.createElement('div')
    holder.innerHTML = makeI18n(language).global.t('auth-form-step1.terms')
    const anchors = [...holder.querySelectorAll('a')]
    expect(anchors.map((a) => [a.getAttribute('href'), a.textContent])).toEqual(links)
    expect(anchors.map((a) => a.target)).toEqual(['_blank', '_blank'])
    expect(holder.textContent).toMatch(language === 'fr-FR' ? /^En cliquant sur continuer, vous acceptez les .* et .*\.$/ : /^By clicking the next button, you agree to the .* and .*\.$/)
  })
})
