// The credits list, in a chunk of its own that the about page loads when opened.
export { default } from 'virtual:oru-credits';
