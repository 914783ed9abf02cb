<?xml version="1.0" encoding="UTF-8"?>
<!--
  Creation page of the custom package wizard. Input: the placeholder document. Parameter
  paramlist: the wizard's parameters as "<param name='N' value='V'/>" elements, names and values
  escaped (characters below U+0100 other than dots, digits and letters as "%26%23xHH;",
  characters from U+0100 on as themselves). Lists the custom package the parameters describe,
  with the wizard's fields in words, each name and value as it was typed.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="paramlist"/>

  <xsl:variable name="hex" select="'0123456789ABCDEF'"/>
  <!-- The characters U+0000 to U+00FF in order, U+FFFD where XML can hold none. -->
  <xsl:variable name="latin1-text">
    <xsl:text>&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#x09;&#x0A;&#xFFFD;&#xFFFD;&#x0D;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;</xsl:text>
    <xsl:text> !"#$%&amp;'()*+,-./0123456789:;&lt;=&gt;?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_`abcdefghijklmnopqrstuvwxyz{|}~</xsl:text>
    <xsl:text>&#x7F;&#x80;&#x81;&#x82;&#x83;&#x84;&#x85;&#x86;&#x87;&#x88;&#x89;&#x8A;&#x8B;&#x8C;&#x8D;&#x8E;&#x8F;&#x90;&#x91;&#x92;&#x93;&#x94;&#x95;&#x96;&#x97;&#x98;&#x99;&#x9A;&#x9B;&#x9C;&#x9D;&#x9E;&#x9F;</xsl:text>
    <xsl:text>&#xA0;¡¢£¤¥¦§¨©ª«¬­®¯°±²³´µ¶·¸¹º»¼½¾¿ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖ×ØÙÚÛÜÝÞßàáâãäåæçèéêëìíîïðñòóôõö÷øùúûüýþÿ</xsl:text>
  </xsl:variable>
  <xsl:variable name="latin1" select="string($latin1-text)"/>

  <!-- An escaped text with its characters back. A long text with escapes is cut in two until
       the pieces are short, so the work grows with its length and the nesting stays shallow.
       ";" only ever ends an escape, so a cut just after one (the first after the middle, else
       after a quarter, ...) splits no escape, nor the two halves XPath counts for a character
       beyond U+FFFF. -->
  <xsl:template name="unescape">
    <xsl:param name="text"/>
    <xsl:param name="from" select="floor(string-length($text) div 2)"/>
    <xsl:variable name="length" select="string-length($text)"/>
    <!-- Where a cut may go: after a ";" that is not the last character. -->
    <xsl:variable name="after" select="substring($text, $from + 1, $length - $from - 1)"/>
    <xsl:choose>
      <xsl:when test="not(contains($text, '%26%23x'))"><xsl:value-of select="$text"/></xsl:when>
      <xsl:when test="$length &gt; 512 and contains($after, ';')">
        <xsl:variable name="cut" select="$from + string-length(substring-before($after, ';')) + 1"/>
        <xsl:call-template name="unescape">
          <xsl:with-param name="text" select="substring($text, 1, $cut)"/>
        </xsl:call-template>
        <xsl:call-template name="unescape">
          <xsl:with-param name="text" select="substring($text, $cut + 1)"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:when test="$length &gt; 512 and $from &gt; 0">
        <xsl:call-template name="unescape">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="floor($from div 2)"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="unescape-short">
          <xsl:with-param name="text" select="$text"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- unescape for a short text: one escape after the other. A code of other than two digits
       (U+FFFE, U+FFFF) shows as U+FFFD. -->
  <xsl:template name="unescape-short">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '%26%23x') and contains(substring-after($text, '%26%23x'), ';')">
        <xsl:value-of select="substring-before($text, '%26%23x')"/>
        <xsl:variable name="rest" select="substring-after($text, '%26%23x')"/>
        <xsl:variable name="code" select="substring-before($rest, ';')"/>
        <xsl:choose>
          <xsl:when test="string-length($code) = 2 and translate($code, $hex, '') = ''">
            <xsl:value-of select="substring($latin1,
                16 * string-length(substring-before($hex, substring($code, 1, 1)))
                + string-length(substring-before($hex, substring($code, 2, 1))) + 1, 1)"/>
          </xsl:when>
          <xsl:otherwise>&#xFFFD;</xsl:otherwise>
        </xsl:choose>
        <xsl:call-template name="unescape-short">
          <xsl:with-param name="text" select="substring-after($rest, ';')"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$text"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="rows">
    <xsl:param name="text"/>
    <xsl:variable name="item" select="substring-after($text, &quot;&lt;param name='&quot;)"/>
    <xsl:if test="$item != ''">
      <xsl:variable name="name" select="substring-before($item, &quot;' value='&quot;)"/>
      <xsl:variable name="value"
          select="substring-before(substring-after($item, &quot;' value='&quot;), &quot;'/&gt;&quot;)"/>
      <xsl:variable name="field">
        <xsl:call-template name="unescape"><xsl:with-param name="text" select="$name"/></xsl:call-template>
      </xsl:variable>
      <tr>
        <th class="name">
          <xsl:choose>
            <xsl:when test="$field = 'cspname'">Name of the custom package</xsl:when>
            <xsl:when test="$field = 'pkg'">Package</xsl:when>
            <xsl:when test="$field = 'operatingsystem'">Operating system</xsl:when>
            <xsl:otherwise><xsl:value-of select="$field"/></xsl:otherwise>
          </xsl:choose>
        </th>
        <td class="value"><xsl:call-template name="unescape"><xsl:with-param name="text" select="$value"/></xsl:call-template></td>
      </tr>
      <xsl:call-template name="rows">
        <xsl:with-param name="text" select="substring-after($item, &quot;'/&gt;&quot;)"/>
      </xsl:call-template>
    </xsl:if>
  </xsl:template>

  <xsl:template match="/">
    <xsl:variable name="list">
      <xsl:call-template name="plain"><xsl:with-param name="text" select="$paramlist"/></xsl:call-template>
    </xsl:variable>
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title">Custom package</xsl:with-param>
      </xsl:call-template>
      <body>
        <iframe name="top" class="wizheader" src="/ktrepository/createcsp?frame=top"
                title="Wizard header" width="100%" height="110" frameborder="0"></iframe>
        <h2>Step 3: the custom package chosen</h2>
        <xsl:if test="contains(string($list), '&lt;param ')">
          <table class="grid paramlist">
            <xsl:call-template name="rows"><xsl:with-param name="text" select="string($list)"/></xsl:call-template>
          </table>
        </xsl:if>
        <xsl:choose>
          <xsl:when test="contains(string($list), &quot;&lt;param name='pkg' &quot;)">
            <p class="note">This page lists the choice; no package file is written.</p>
          </xsl:when>
          <xsl:otherwise>
            <p class="empty">No package was chosen.</p>
          </xsl:otherwise>
        </xsl:choose>
        <div class="actions"><a href="/ktrepository/createcsp?page=1">Start again</a></div>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
