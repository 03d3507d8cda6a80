import type { AuthState } from './host'

export type PageState = AuthState | 'Loading' | 'ChangeTeam' | 'Reset' | 'Shutdown'
