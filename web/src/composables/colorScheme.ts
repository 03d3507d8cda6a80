import { onUnmounted, ref, type Ref } from 'vue'

const DARK_QUERY = '(prefers-color-scheme: dark)'

export function prefersDark(): boolean {
  return window.matchMedia(DARK_QUERY).matches
}

export function useDarkMode(): Ref<boolean> {
  const query = window.matchMedia(DARK_QUERY)
  const dark = ref(query.matches)
  const follow = (event: MediaQueryListEvent) => {
    dark.value = event.matches
  }
  query.addEventListener('change', follow)
  onUnmounted(() => query.removeEventListener('change', follow))
  return dark
}
