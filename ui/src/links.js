// Where the page's two outside links go; both open in the user's default browser.
export const links = Object.freeze({
  figmaPlugin: "https://www.figma.com/community/search?resource_type=plugins&query=Ondrel",
  feedback: "https://github.com/ondrel-app/ondrel/issues",
});
