import { readonly, ref, type Ref } from 'vue'
import { asTheme, currentWindow, type Theme } from '../host'

// The desktop's colour scheme as the agent follows it for its tray glyph too. The web view's own
// "(prefers-color-scheme: dark)" does not know the desktop's settings portal, so it serves only until the agent
// has answered. The style sheet's dark rules hang on the root element's data-theme.
const browserPrefersDark =
  typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches
const theme = ref<Theme>(asTheme(browserPrefersDark && 'dark'))

function apply(next: Theme) {
  theme.value = next
  document.documentElement.setAttribute('data-theme', next)
}

let stopFollowing: (() => void) | undefined

// Asks the window's theme once and follows every change the agent reports; the returned function stops that.
export function followWindowTheme(): () => void {
  stopFollowing?.()
  apply(theme.value)
  let stopped = false
  currentWindow
    .theme()
    .then((answered) => {
      if (!stopped) apply(answered)
    })
    .catch((error) => console.error('Failed to get the window theme.', error))
  const stopChanges = currentWindow.onThemeChanged(apply)
  const stop = () => {
    stopped = true
    stopChanges()
    if (stopFollowing === stop) stopFollowing = undefined
  }
  stopFollowing = stop
  return stop
}

export function useTheme(): Readonly<Ref<Theme>> {
  return readonly(theme)
}

// What the page shows in the current theme: every image and style that differs between the two picks here.
// Read in a template or a computed value, it follows the theme.
export function themed<T>(choices: Record<Theme, T>): T {
  return choices[theme.value]
}
