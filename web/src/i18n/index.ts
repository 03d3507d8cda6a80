import { createI18n } from 'vue-i18n'
import en from './en'
import fr from './fr'

export type Locale = 'en' | 'fr'

export function chooseLocale(language: string | undefined): Locale {
  return language === 'fr-FR' ? 'fr' : 'en'
}

export function makeI18n(language: string | undefined = navigator.language) {
  return createI18n({
    legacy: false,
    locale: chooseLocale(language),
    fallbackLocale: 'en',
    messages: { en, fr },
    // The terms text carries its two links as markup; the tables are ours, not outside input.
    warnHtmlMessage: false,
  })
}
