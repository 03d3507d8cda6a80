import { readonly, ref, type Ref } from 'vue'
import { currentWindow, type Theme } from '../host'

// The desktop's colour scheme as the agent follows it for its tray glyph too. The web view's own
// "(prefers-color-scheme: dark)" does not know the desktop's settings portal, so it serves only until the agent
// has answered. The style sheet's dark rules hang on the root element's data-theme.
const dark = ref(typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches)

function apply(theme: Theme) {
  dark.value = theme === 'dark'
  document.documentElement.setAttribute('data-theme', dark.value ? 'dark' : 'light')
}

let stopFollowing: (() => void) | undefined

// Asks the window's theme once and follows every change the agent reports; the returned function stops that.
export function followWindowTheme(): () => void {
  stopFollowing?.()
  apply(dark.value ? 'dark' : 'light')
  let stopped = false
  currentWindow
    .theme()
    .then((theme) => {
      if (!stopped) apply(theme)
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

export function prefersDark(): boolean {
  return dark.value
}

export function useDarkMode(): Readonly<Ref<boolean>> {
  return readonly(dark)
}
