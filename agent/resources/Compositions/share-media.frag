// The media effect while it has no movie or picture to show: the camera
// picture a little darker, and over it, in the middle and half as wide,
// the card that says what to drop.
#version 120
#extension GL_ARB_texture_rectangle : enable

uniform sampler2DRect inputImage;
uniform sampler2DRect card;  // premultiplied, drawn once
uniform vec2 cardSize;
uniform vec2 outputSize;

void main() {
    vec4 now = texture2DRect(inputImage, gl_TexCoord[0].st);
    // Both pictures are upright in the frame's own pixels (y up).
    vec2 c = (gl_FragCoord.xy - outputSize * 0.5) * (2.0 * cardSize.x / outputSize.x) + cardSize * 0.5;
    vec2 inside = step(vec2(0.0), c) * step(c, cardSize);
    vec4 over = texture2DRect(card, c) * inside.x * inside.y;
    gl_FragColor = vec4(over.rgb + now.rgb * 0.7 * (1.0 - over.a), now.a);
}
