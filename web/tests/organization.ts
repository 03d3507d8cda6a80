// The organisation the fake agents answer: one structure with teams, one without.
export const ORGANIZATION = {
  id: 'org-1',
  name: 'Acme Robotics',
  structures: [
    {
      id: 'str-eng',
      name: 'Engineering',
      teams: [
        { id: 'team-platform', name: 'Platform' },
        { id: 'team-mobile', name: 'Mobile' },
      ],
    },
    { id: 'str-sales', name: 'Sales', teams: [] },
  ],
}
