import { agent, type Structure } from './host'

// The page lists structures and teams only; a missing list counts as an empty one.
export async function loadStructures(): Promise<Structure[]> {
  const organization = await agent.getOrganization()
  return (organization?.structures ?? []).map((structure) => ({ ...structure, teams: structure.teams ?? [] }))
}

// Saves nothing while the choice is incomplete; a failure leaves the screen as it is, for another try.
export async function saveTeamChoice(structure: Structure | null, team: string | null): Promise<boolean> {
  if (!structure || !team) return false
  try {
    await agent.saveStructureAndTeam(structure.id, team)
    return true
  } catch (error) {
    console.error('Failed to save the structure and team.', error)
    return false
  }
}
