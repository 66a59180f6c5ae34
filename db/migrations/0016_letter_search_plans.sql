-- The rewrite of a letter's search row plans its statements once per connection. Its statements read
-- both kinds' document definitions behind a test of the kind; planned for each call, they would keep
-- every registration waiting on a fresh plan of both (about 2-3 ms), since a plan for the one kind
-- looks cheaper than the general one every time.
ALTER FUNCTION letter_search_refresh(text, uuid[]) SET plan_cache_mode = force_generic_plan;
