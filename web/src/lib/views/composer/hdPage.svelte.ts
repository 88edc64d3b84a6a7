// Two switches shared by every composer for the life of the page: the last
// HD choice the user made (new pictures start with it) and whether the
// service refused HD for this account (HD switches then disappear).
export const hdPage = $state({ choice: false, refused: false });
