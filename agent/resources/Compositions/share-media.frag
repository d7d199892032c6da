#version 120
#extension GL_ARB_texture_rectangle : enable
// The media effect. With a movie or a picture from the media patch it shows
// that, filling the frame with its shape kept, black beside or above and
// below it. Without one (NO_MOVIE): the camera picture a little darker, and
// over it, in the middle and half as wide, the card that says what to drop.

uniform sampler2DRect inputImage;
uniform sampler2DRect card;  // premultiplied, drawn once
uniform vec2 cardSize;
uniform sampler2DRect movie;
uniform vec2 movieSize;
uniform vec2 outputSize;

void main() {
#ifdef NO_MOVIE
    vec4 now = texture2DRect(inputImage, gl_TexCoord[0].st);
    // Both pictures are upright in the frame's own pixels (y up).
    vec2 c = (gl_FragCoord.xy - outputSize * 0.5) * (2.0 * cardSize.x / outputSize.x) + cardSize * 0.5;
    vec2 inside = step(vec2(0.0), c) * step(c, cardSize);
    vec4 over = texture2DRect(card, c) * inside.x * inside.y;
    gl_FragColor = vec4(over.rgb + now.rgb * 0.7 * (1.0 - over.a), now.a);
#else
    // gl_TexCoord[2] lays the movie upright over the whole frame; the frame
    // pixel s of that stretched picture is what the fitted picture shows at
    // this pixel. The coordinates are affine in the frame's pixels, so their
    // screen derivatives carry them from here to s whatever the picture's
    // row order.
    float scale = min(outputSize.x / movieSize.x, outputSize.y / movieSize.y);
    vec2 shown = movieSize * scale;
    vec2 s = (gl_FragCoord.xy - (outputSize - shown) * 0.5) * (outputSize / shown);
    vec2 d = s - gl_FragCoord.xy;
    vec2 t = gl_TexCoord[2].st + dFdx(gl_TexCoord[2].st) * d.x + dFdy(gl_TexCoord[2].st) * d.y;
    vec2 inside = step(vec2(0.0), s) * step(s, outputSize);
    vec4 m = texture2DRect(movie, t) * inside.x * inside.y;
    gl_FragColor = vec4(m.rgb, 1.0);
#endif
}
